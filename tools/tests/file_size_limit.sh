# Runs a command whose files cannot grow past BYTES, like a disk that fills
# up: a write past the limit fails with "File too large" instead of ending
# the program with SIGXFSZ.
#   sh file_size_limit.sh BYTES command...
limit=$1
shift
trap '' XFSZ
exec prlimit --fsize="$limit" "$@"
