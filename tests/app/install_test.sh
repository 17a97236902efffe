#!/usr/bin/env bash
# Installs the build into a temporary prefix whose path needs quoting in an Exec line, and checks
# what the desktop gets: the program, the bundle, a valid desktop entry claiming every URL scheme
# of the bundle, valid AppStream metadata and the icon. Then makes the desktop files of a bundle
# that adds a scheme and checks that the scheme is claimed. Last, starts the installed program and
# checks that it loads the installed page extension.
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/pre fix"
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

id=com.portico.app
entry="$prefix/share/applications/$id.desktop"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
[ -x "$prefix/bin/portico" ] || fail "no program in bin/"
[ -f "$prefix/share/portico/bundle/Info.plist" ] || fail "no bundle"
[ -f "$prefix/share/portico/bundle/www/index.html" ] || fail "the bundle lacks its pages"
[ -f "$prefix/share/icons/hicolor/128x128/apps/$id.png" ] || fail "no icon"
cmp "$source/bundle/Icon.png" "$prefix/share/icons/hicolor/128x128/apps/$id.png" || fail "icon differs"

desktop-file-validate "$entry" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"

# The Exec line names the installed program, quoted (the prefix holds a blank), and passes one URL.
grep -qxF "Exec=\"$prefix/bin/portico\" %u" "$entry" || { cat "$entry"; fail "Exec line"; }
grep -qxF "Name=Portico" "$entry" || fail "Name"
grep -qxF "Icon=$id" "$entry" || fail "Icon"
expected="MimeType=x-scheme-handler/portico-app;x-scheme-handler/zuzuriv222222;x-scheme-handler/koko0003640e;x-scheme-handler/pydemo0a1b2c3d;x-scheme-handler/hldemo5e6f7a8b;x-scheme-handler/opaccount1000012345;"
grep -qxF "$expected" "$entry" || { cat "$entry"; fail "MimeType"; }
# The folder's MIME cache (through which GIO finds the handler of a scheme) names the entry.
grep -q "^x-scheme-handler/opaccount1000012345=.*$id.desktop" "$prefix/share/applications/mimeinfo.cache" \
  || fail "mimeinfo.cache"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "launchable"

# A bundle that adds a URL type gets its scheme claimed; a text that is no scheme is left out.
cp -r "$source/bundle" "$work/bundle"
python3 - "$work/bundle/Info.plist" <<'PY'
import plistlib, sys
path = sys.argv[1]
with open(path, "rb") as f:
    info = plistlib.load(f)
info["CFBundleURLTypes"].append({"CFBundleURLName": "added",
                                 "CFBundleURLSchemes": ["Added-Scheme", "not a scheme", "portico-app"]})
with open(path, "wb") as f:
    plistlib.dump(info, f, fmt=plistlib.FMT_BINARY)
PY
python3 "$source/cmake/desktop-files.py" "$work/bundle" "$work/out"
grep -qxF "${expected}x-scheme-handler/added-scheme;" "$work/out/share/applications/$id.desktop" \
  || { cat "$work/out/share/applications/$id.desktop"; fail "added scheme"; }
# The page extension is installed beside the program, built without sanitizers (the web process
# it is loaded into has none), and the installed program loads it: an image of its start page on a
# host outside the whitelist is answered in place, which logs the refusal, with no fallback to
# content rules.
extension="$prefix/lib/portico/web-extensions/libportico-page-extension.so"
[ -f "$extension" ] || fail "no page extension"
if readelf -d "$extension" | grep -qE 'NEEDED.*lib(a|ub|t)san'; then
  fail "the page extension is built with sanitizers"
fi
if [ -n "${DISPLAY:-}" ]; then
  cp -r "$source/bundle" "$work/page"
  printf '<html><body><img src="http://refused.invalid/picture.png"></body></html>' \
    >"$work/page/www/index.html"
  status=0
  timeout 180 "$prefix/bin/portico" --exit-after-load --bundle "$work/page" --home "$work/home" \
    >"$work/run.log" 2>&1 || status=$?
  # The sanitizer build's program that leaks ends with LeakSanitizer's status (the exitcode the
  # test's LSAN_OPTIONS set) and its report.
  if [ "$status" -eq 23 ] || grep -q "ERROR: LeakSanitizer:" "$work/run.log"; then
    cat "$work/run.log"; fail "the installed program ended with LeakSanitizer's report"
  fi
  grep -qF "ERROR whitelist rejection: url='http://refused.invalid/picture.png'" "$work/run.log" \
    || { cat "$work/run.log"; fail "the installed page extension answered nothing"; }
  if grep -q "page extension" "$work/run.log"; then
    cat "$work/run.log"; fail "the installed program did not load its page extension"
  fi
else
  echo "install: no display; the installed program is not started"
fi
echo "install: ok"
