#!/usr/bin/env bash
# The players' README.txt: Korean first, then English, and every box text it explains is
# the one the client shows (src/ui/message_catalogue.cpp), so a changed text fails here.
#
#   readme_test.sh REPO
set -euo pipefail
repo=$1
readme=$repo/packaging/windows/README.txt.in
catalogue=$repo/src/ui/message_catalogue.cpp
status=0

korean=$(grep -n '^\[한국어\]' "$readme" | cut -d: -f1)
english=$(grep -n '^\[English\]' "$readme" | cut -d: -f1)
[ -n "$korean" ] && [ -n "$english" ] && [ "$korean" -lt "$english" ] ||
  { echo "FAIL: README.txt is not Korean first, then English" >&2; status=1; }

texts=("Connect to KESTRAVO Patch Server" "Completed Patch Update" "KESTRAVO NOTICE" "ERROR"
       "Can't connect to Server" "Resume the previous download" "Do you want to resume the previous download"
       "Fail to write the file" "Fail to open the file" "Not enough disk space (needed %s, free %s)"
       "Not enough disk space to extract %s (%s needed, %s free)" "This patch is not from the publisher")
for text in "${texts[@]}"; do
  grep -F "\"$text\"" "$catalogue" >/dev/null || { echo "FAIL: the client no longer shows \"$text\"" >&2; status=1; }
  shown=${text//%s/...}
  shown=${shown% (*}   # the README quotes the sizes' part as "(needed ..., free ...)" or leaves it out
  for part in korean english; do
    from=${!part}
    to=$([ $part = korean ] && echo "$english" || wc -l <"$readme")
    sed -n "${from},${to}p" "$readme" | grep -F "$shown" >/dev/null ||
      { echo "FAIL: the $part part of README.txt does not show \"$shown\"" >&2; status=1; }
  done
done
for needed in "KESPATCH_TRACE_FILE" "syncstream_error.txt" "유니코드를 지원하지 않는 프로그램용" "non-Unicode programs" \
              "예" "아니오"; do
  grep -qF "$needed" "$readme" || { echo "FAIL: README.txt does not mention $needed" >&2; status=1; }
done
exit $status
