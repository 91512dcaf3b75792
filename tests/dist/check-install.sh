#!/usr/bin/env bash
# Installs the build into a staging folder and checks what a desktop and a packager read there.
#   check-install.sh BUILD_DIR
set -uo pipefail
build=$1
stage=$(mktemp -d /tmp/tw-stage-XXXXXX)
trap 'rm -rf "$stage"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$stage/usr" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
usr=$stage/usr
id=example.calderwick.tarnwatch

# Programs: only the monitor on the search path; the helpers and the install tool kept apart.
[ "$(ls "$usr/bin")" = tarnwatch ] || fail "bin/ holds $(ls "$usr/bin" | tr '\n' ' ')"
[ ! -e "$usr/bin/install" ] || fail "an install program is on the search path"
for f in install tarnwatch-whois tarnwatch-capture; do
  [ -x "$usr/libexec/tarnwatch/$f" ] || fail "libexec/tarnwatch/$f is missing or not executable"
done
[ -f "$usr/libexec/tarnwatch/netsf.inf" ] || fail "libexec/tarnwatch/netsf.inf is missing"
if find "$usr/share" -type f -perm /111 | grep -q .; then
  fail "programs under share/: $(find "$usr/share" -type f -perm /111 | tr '\n' ' ')"
fi
[ -f "$usr/share/tarnwatch/help/Welcome.htm" ] || fail "the help pages are missing"
[ -f "$usr/share/tarnwatch/images/Wizard1.bmp" ] || fail "the wizard pictures are missing"

# Desktop entries: valid; the menu entry starts the monitor, the other opens recordings replayed.
for f in "$usr/share/applications/"*.desktop; do
  out=$(desktop-file-validate "$f" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate $f: $out"
done
menu=$usr/share/applications/$id.desktop
opener=$usr/share/applications/$id.replay.desktop
grep -qx 'Exec=tarnwatch' "$menu" || fail "the menu entry does not start the monitor"
grep -qx 'Categories=Network;Monitor;' "$menu" || fail "the menu entry's categories"
grep -qx 'Icon=tarnwatch' "$menu" || fail "the menu entry's icon"
grep -qx 'Exec=tarnwatch --replay %f' "$opener" || fail "the file entry does not replay its file"
grep -q '^MimeType=.*application/vnd\.tcpdump\.pcap;' "$opener" ||
  fail "the file entry does not name the pcap type"
grep -qx 'NoDisplay=true' "$opener" || fail "the file entry shows in the menu"

# AppStream.
out=$(appstreamcli validate --no-net "$usr/share/metainfo/$id.metainfo.xml" 2>&1) ||
  fail "appstreamcli validate: $out"

# Icons: the picture itself and PNGs of the sizes their folders name.
[ -f "$usr/share/icons/hicolor/scalable/apps/tarnwatch.svg" ] || fail "the scalable icon"
for size in 16 22 24 32 48 64 128 256; do
  png=$usr/share/icons/hicolor/${size}x${size}/apps/tarnwatch.png
  if [ ! -f "$png" ]; then
    fail "icon $size missing"
    continue
  fi
  # Width and height are the big-endian words at bytes 16 and 20 of a PNG.
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$dims" = "${size}x${size}" ] || fail "icon $size is $dims"
done

# Man pages render without complaint, and name what they must.
for page in man1/tarnwatch.1.gz man8/tarnwatch-install.8.gz; do
  f=$usr/share/man/$page
  [ -f "$f" ] || { fail "$page missing"; continue; }
  text=$(MANWIDTH=80 man -l "$f" 2>"$stage/man.err") || fail "man -l $page"
  [ ! -s "$stage/man.err" ] || fail "man -l $page: $(cat "$stage/man.err")"
  if zgrep -q '@[A-Z_]*@' "$f"; then fail "$page has unfilled names"; fi
  case $page in
    *tarnwatch.1.gz)
      # Every option the program knows, from its own usage text.
      for option in $("$usr/bin/tarnwatch" --help | grep -o -- '--[a-z]*' | sort -u); do
        grep -q -- "$option" <<<"$text" || fail "tarnwatch.1 lacks $option"
      done
      for word in Display.rul Record.rul Block.rul Error.txt Tarnwatch.conf "EXIT STATUS" \
                  "$usr/libexec/tarnwatch"; do
        grep -qF -- "$word" <<<"$text" || fail "tarnwatch.1 lacks $word"
      done ;;
    *)
      for word in 0x8004A024 0x80070028 "EXIT STATUS" "$usr/libexec/tarnwatch/install a"; do
        grep -qF -- "$word" <<<"$text" || fail "tarnwatch-install.8 lacks $word"
      done ;;
  esac
done

# The installed monitor answers where no display exists.
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$usr/bin/tarnwatch" --help >/dev/null ||
  fail "the installed monitor's --help"

[ "$failures" -eq 0 ] && echo "staged install checked: $usr"
exit $((failures > 0))
