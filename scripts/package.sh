#!/usr/bin/env bash
# Builds the release archive: <program>-<version>-linux-<arch>.tar.gz holding one folder with the
# application (its launcher and the full program it execs) and the transcription server's builds
# and launcher (bin/), the desktop entry and icons (share/), release.json and install.sh. The
# programs find each other beside themselves, so the folder works wherever it is unpacked.
#
#   scripts/package.sh [--build-dir DIR] [--out DIR] [--no-build]
#                      [--sign SECRET_KEY --url BASE_URL]
#
# With --sign, the archive is signed with minisign (ARCHIVE.minisig) and a release manifest for the
# updater is written beside it (latest.json), naming the archive under BASE_URL. Nothing is
# downloaded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${DZ_BUILD_DIR:-$root/build/main}
out_dir=$root/build/dist
do_build=1
sign_key=
url_base=
notes=${DZ_RELEASE_NOTES:-}

while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build_dir=$2; shift 2 ;;
    --out) out_dir=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --sign) sign_key=$2; shift 2 ;;
    --url) url_base=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -n "$sign_key" ] && [ -z "$url_base" ]; then
  echo "package: --sign needs --url, the address the archive will be served from" >&2
  exit 2
fi

identity=$build_dir/generated/build_identity.json
if [ ! -f "$identity" ]; then
  echo "package: $build_dir is not a configured build (run scripts/setup.sh)" >&2
  exit 1
fi
# The build's identity, as CMake wrote it: one "key": "value" a line.
field() { sed -n "s/^ *\"$1\": *\"\\(.*\\)\",\\{0,1\\}\$/\\1/p" "$identity"; }
identifier=$(field identifier)
product=$(field productName)
app=$(field appProgram)
full=$(field appFullProgram)
server=$(field serverProgram)
scheme=$(field urlScheme)
case $(uname -m) in
  x86_64) platform=linux-x86_64 ;;
  aarch64|arm64) platform=linux-aarch64 ;;
  *) platform=linux-$(uname -m) ;;
esac

bin=$build_dir/bin
server_builds=()
if [ "$do_build" = 1 ]; then
  cmake --build "$build_dir" --target "$app" "$full" "$server" -j"${DZ_JOBS:-3}"
fi
for f in "$bin/$server"-*; do
  [ -x "$f" ] && server_builds+=("$(basename "$f")")
done
for f in "$app" "$full" "$server"; do
  [ -x "$bin/$f" ] || { echo "package: $bin/$f is missing" >&2; exit 1; }
done
[ "${#server_builds[@]}" -gt 0 ] || { echo "package: no builds of $server in $bin" >&2; exit 1; }
# The version as the built programs report it: it is compiled into them, not written beside them.
version=$("$bin/$server" --version | sed -n 's/^[^ ]* \([0-9][^ ]*\) .*/\1/p')
[ -n "$version" ] || { echo "package: $bin/$server does not report its version" >&2; exit 1; }
icons=$build_dir/share/icons/hicolor
[ -d "$icons" ] || { echo "package: the icons are missing from $icons" >&2; exit 1; }

name=$app-$version-$platform
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/$name
mkdir -p "$stage/bin" "$stage/share/applications" "$stage/share/icons"

# Debug information stays in the build: the archive carries the programs alone.
for f in "$app" "$full" "$server" "${server_builds[@]}"; do
  objcopy --strip-debug "$bin/$f" "$stage/bin/$f"
  chmod 0755 "$stage/bin/$f"
done
cp -r "$icons" "$stage/share/icons/hicolor"
# install.sh writes the absolute program path into Exec= when it installs the entry.
cat >"$stage/share/applications/$identifier.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=$product
Comment=Speech to text on your own machine
Icon=$identifier
Exec=$app %u
MimeType=x-scheme-handler/$scheme;
Categories=AudioVideo;Audio;Utility;
StartupWMClass=$app
Terminal=false
EOF
cat >"$stage/release.json" <<EOF
{
  "name": "$product",
  "identifier": "$identifier",
  "version": "$version",
  "platform": "$platform",
  "program": "bin/$app"
}
EOF
install -m 0755 "$root/scripts/install.sh" "$stage/install.sh"

mkdir -p "$out_dir"
archive=$out_dir/$name.tar.gz
commit_time=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
find "$stage" -exec chmod go-w {} +
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$commit_time" --hard-dereference \
  -C "$work" -cf - "$name" | gzip -6 -n >"$archive.tmp"
mv -f "$archive.tmp" "$archive"
echo "$archive"

if [ -n "$sign_key" ]; then
  minisign -S -s "$sign_key" -m "$archive" -x "$archive.minisig" \
    -t "$name.tar.gz" >/dev/null
  signature=$(base64 -w0 "$archive.minisig")
  pub_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  # JSON strings: the notes may hold quotes, backslashes and line ends.
  json_notes=$(printf '%s' "$notes" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' | awk 'NR>1{printf "\\n"} {printf "%s", $0}')
  cat >"$out_dir/latest.json.tmp" <<EOF
{
  "version": "$version",
  "notes": "$json_notes",
  "pub_date": "$pub_date",
  "platforms": {
    "$platform": {
      "url": "${url_base%/}/$name.tar.gz",
      "signature": "$signature"
    }
  }
}
EOF
  mv -f "$out_dir/latest.json.tmp" "$out_dir/latest.json"
  echo "$out_dir/latest.json"
fi
