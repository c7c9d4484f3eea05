# Runs a command, then writes "done" into FILE, and exits with the command's
# status: a reader can wait for FILE to know that the command and all it
# started are gone.
#   sh mark_when_done.sh FILE command...
file=$1
shift
"$@"
status=$?
echo done >"$file"
exit $status
