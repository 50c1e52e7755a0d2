#!/usr/bin/env bash
# scripts/package.sh and the install script it ships, into private homes: the layout and links,
# installing again and rolling back without touching settings, models or projects, a home whose
# path needs quoting in the desktop entry, and missing Debian dependencies named (nothing installed).
#
#   tests/install/install_test.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?the build folder}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
app=dividavido-zavozaduzo
full=dividavido-zavozaduzo-app
id=com.dividavido.zavozaduzo
passed=0
failed=0

check() {  # check NAME COMMAND...: one named expectation
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $name" >&2
  fi
}

archive=$("$root/scripts/package.sh" --no-build --build-dir "$build" --out "$work/out" | tail -1)
# The version the build's programs were compiled with.
version=$("$build/bin/zovuredavo-rarezovavi-dazavi" --version | sed -n 's/^[^ ]* \([0-9][^ ]*\) .*/\1/p')
check "archive named by version" [ "$(basename "$archive")" = "$app-$version-linux-$(uname -m).tar.gz" ]
tar -xzf "$archive" -C "$work"
pkg=$work/$app-$version-linux-$(uname -m)
check "relocatable: the server found beside the application" \
  bash -c "'$pkg/bin/zovuredavo-rarezovavi-dazavi' --version | grep -q ' $version '"
check "the full program beside the launcher" [ -x "$pkg/bin/$full" ]
# In an instance folder of its own, so that no running copy takes the launch.
mkdir -m 0700 "$work/run"
check "relocatable: the launcher starts the full program beside it" \
  bash -c "XDG_RUNTIME_DIR='$work/run' '$pkg/bin/$app' --version | grep -q ' $version '"

# ---- a first install, again, and a rollback ----
home="$work/home with space"
mkdir -p "$home"
run_install() { HOME=$home XDG_DATA_HOME= PATH=$PATH "$@"; }
check "install succeeds" run_install "$pkg/install.sh"
inst=$home/.local/share/$id/install
check "current names the version" [ "$(readlink "$inst/current")" = "$version" ]
check "release file in the version folder" grep -q "\"version\": \"$version\"" "$inst/$version/release.json"
check "launcher links to current" [ "$(readlink "$home/.local/bin/$app")" = "$inst/current/bin/$app" ]
entry=$home/.local/share/applications/$id.desktop
check "desktop entry quotes a path with a space" grep -qxF "Exec=\"$inst/current/bin/$app\" %u" "$entry"
check "desktop entry handles the link scheme" grep -qx "MimeType=x-scheme-handler/dividavido;" "$entry"
check "icons installed" [ -f "$home/.local/share/icons/hicolor/512x512/apps/$id.png" ]

# What the user made is never touched by an install.
mkdir -p "$home/.config/$id" "$home/.local/share/$id/models" "$home/projects"
echo '{"model.path": "/x"}' >"$home/.config/$id/app_config.json"
echo model >"$home/.local/share/$id/models/ggml-tiny.bin"
echo project >"$home/projects/p.json"
before=$(cd "$home" && find .config .local/share/$id/models projects -type f -exec sha256sum {} + | sort)

# A second version: the same programs under another version's name, as an update would bring.
next=$work/next/$app-9.9.9-linux-$(uname -m)
mkdir -p "$(dirname "$next")"
cp -a "$pkg" "$next"
sed -i "s/\"version\": \"$version\"/\"version\": \"9.9.9\"/" "$next/release.json"
check "install of a second version" run_install "$next/install.sh"
check "current moves on" [ "$(readlink "$inst/current")" = 9.9.9 ]
check "previous kept for one rollback" [ "$(readlink "$inst/previous")" = "$version" ]
check "installing the same version again" run_install "$next/install.sh"
check "still current" [ "$(readlink "$inst/current")" = 9.9.9 ]
check "previous still the one before" [ "$(readlink "$inst/previous")" = "$version" ]
check "rollback" run_install "$inst/current/install.sh" --rollback
check "rolled back" [ "$(readlink "$inst/current")" = "$version" ]
check "the newer one is now previous" [ "$(readlink "$inst/previous")" = 9.9.9 ]
third=$work/third/$app-10.0.0-linux-$(uname -m)
mkdir -p "$(dirname "$third")"
cp -a "$pkg" "$third"
sed -i "s/\"version\": \"$version\"/\"version\": \"10.0.0\"/" "$third/release.json"
check "install of a third version" run_install "$third/install.sh"
check "the one before current is kept" [ -d "$inst/$version" ] && [ "$(readlink "$inst/previous")" = "$version" ]
check "older versions are removed" [ ! -e "$inst/9.9.9" ]
after=$(cd "$home" && find .config .local/share/$id/models projects -type f -exec sha256sum {} + | sort)
check "settings, models and projects untouched" [ "$before" = "$after" ]
check "no temporary links or folders left" [ -z "$(cd "$inst" && ls -A | grep '^\.')" ]

# ---- missing Debian dependencies are named and nothing is installed ----
broken=$work/broken/$app-$version-linux-$(uname -m)
mkdir -p "$(dirname "$broken")"
cp -a "$pkg" "$broken"
lib=$work/lib
mkdir -p "$lib"
printf 'int dz_missing(void) { return 1; }\n' >"$lib/m.c"
printf 'int dz_missing(void);\nint main(void) { return dz_missing(); }\n' >"$lib/p.c"
cc -shared -fPIC -Wl,-soname,libdzmissing.so.1 -o "$lib/libdzmissing.so.1" "$lib/m.c"
cc -o "$broken/bin/dz-needs-missing" "$lib/p.c" "$lib/libdzmissing.so.1"
rm "$lib/libdzmissing.so.1"
# A PATH with the tools the script uses but no ffmpeg.
tools=$work/tools
mkdir -p "$tools"
for t in bash sh sed awk sort ldd dirname basename cat chmod mkdir mv rm cp ln readlink find grep tr uname; do
  p=$(command -v "$t") && ln -s "$p" "$tools/$t"
done
home2=$work/home2
mkdir -p "$home2"
out=$(HOME=$home2 XDG_DATA_HOME= PATH=$tools "$broken/install.sh" 2>&1)
rc=$?
check "missing dependencies fail the install" [ "$rc" -ne 0 ]
check "the missing library is named" grep -q "libdzmissing.so.1" <<<"$out"
check "ffmpeg is named" grep -q "ffmpeg" <<<"$out"
check "the apt-get line is given" grep -q "sudo apt-get install" <<<"$out"
check "nothing installed" [ ! -e "$home2/.local" ]

echo "install: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
