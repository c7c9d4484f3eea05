# A reader that stalls on purpose: it reads nothing from standard input until
# FILE holds TEXT (for at most 60 s), then copies everything to standard output.
#   sh read_after.sh FILE TEXT
file=$1
text=$2
tries=0
until grep -q "$text" "$file" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 1200 ]; then
    echo "read_after: $file never held '$text'" >&2
    exit 1
  fi
  sleep 0.05
done
exec cat
