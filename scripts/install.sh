#!/usr/bin/env bash
# Installs the release this script was unpacked with for the current user, or goes back to the
# version installed before it. Nothing is downloaded; missing Debian packages are named.
#
#   ./install.sh              install (again) or update to this release
#   ./install.sh --rollback   make the previous version current again
#   ./install.sh --check      only check that the Debian packages it needs are there
#
# Each version lives in $XDG_DATA_HOME/com.dividavido.zavozaduzo/install/<version>/; the link
# `current` names the one in use and `previous` the one before it. The desktop entry and icons go
# under $XDG_DATA_HOME, the launcher into ~/.local/bin. Settings, models and projects are never
# touched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# release.json: one "key": "value" a line, as package.sh writes it.
field() { sed -n "s/^ *\"$1\": *\"\\(.*\\)\",\\{0,1\\}\$/\\1/p" "$here/release.json"; }

mode=install
case ${1:-} in
  "") ;;
  --rollback) mode=rollback ;;
  --check) mode=check ;;
  -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "install: unknown argument $1" >&2; exit 2 ;;
esac

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
case $data_home in /*) ;; *) data_home=$HOME/.local/share ;; esac

# Replaces `link` by a link to `target` with one rename, so it is never missing or half made.
swap_link() {
  local target=$1 link=$2
  local tmp
  tmp=$(dirname "$link")/.$(basename "$link").new-$$
  rm -f "$tmp"
  ln -s "$target" "$tmp"
  mv -Tf "$tmp" "$link"
}

# Writes a file through a temporary file beside it and a rename.
write_file() {
  local dest=$1 tmp
  tmp=$(dirname "$dest")/.$(basename "$dest").new-$$
  cat >"$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$dest"
}

if [ ! -f "$here/release.json" ]; then
  if [ "$mode" = rollback ]; then
    identifier=com.dividavido.zavozaduzo
  else
    echo "install: $here/release.json is missing: run the install.sh of an unpacked release" >&2
    exit 1
  fi
else
  identifier=$(field identifier)
  version=$(field version)
  program=$(field program)
fi
root=$data_home/$identifier/install

if [ "$mode" = rollback ]; then
  [ -L "$root/previous" ] || { echo "install: there is no previous version to go back to" >&2; exit 1; }
  prev=$(readlink "$root/previous")
  cur=$(readlink "$root/current" 2>/dev/null || true)
  [ -d "$root/$prev" ] || { echo "install: the previous version $prev is gone" >&2; exit 1; }
  swap_link "$prev" "$root/current"
  [ -n "$cur" ] && [ -d "$root/$cur" ] && swap_link "$cur" "$root/previous"
  echo "install: version $prev is current again (was ${cur:-none})"
  exit 0
fi

# ---- The Debian packages the programs need ----

# The library a Debian 12 system lacks, by its soname, and the package that brings it.
package_of() {
  case $1 in
    libwebkit2gtk-4.1.so.*) echo libwebkit2gtk-4.1-0 ;;
    libjavascriptcoregtk-4.1.so.*) echo libjavascriptcoregtk-4.1-0 ;;
    libsoup-3.0.so.*) echo libsoup-3.0-0 ;;
    libgtk-3.so.*|libgdk-3.so.*) echo libgtk-3-0 ;;
    libgdk_pixbuf-2.0.so.*) echo libgdk-pixbuf-2.0-0 ;;
    libpango*-1.0.so.*) echo libpango-1.0-0 ;;
    libcairo.so.*|libcairo-gobject.so.*) echo libcairo2 ;;
    libglib-2.0.so.*|libgio-2.0.so.*|libgobject-2.0.so.*|libgmodule-2.0.so.*) echo libglib2.0-0 ;;
    libnotify.so.*) echo libnotify4 ;;
    libpulse.so.*|libpulse-simple.so.*) echo libpulse0 ;;
    libsecret-1.so.*) echo libsecret-1-0 ;;
    libcurl.so.*) echo libcurl4 ;;
    libssl.so.3|libcrypto.so.3) echo libssl3 ;;
    libsodium.so.*) echo libsodium23 ;;
    libarchive.so.*) echo libarchive13 ;;
    libbrotlidec.so.*|libbrotlienc.so.*|libbrotlicommon.so.*) echo libbrotli1 ;;
    libz.so.*) echo zlib1g ;;
    libfmt.so.*) echo libfmt9 ;;
    libgomp.so.*) echo libgomp1 ;;
    libstdc++.so.*) echo libstdc++6 ;;
    libgcc_s.so.*) echo libgcc-s1 ;;
    libX11.so.*) echo libx11-6 ;;
    libxcb.so.*) echo libxcb1 ;;
    libxcb-xkb.so.*) echo libxcb-xkb1 ;;
    libXtst.so.*) echo libxtst6 ;;
    *) echo "$1" ;;
  esac
}

missing=()
for f in "$here"/bin/*; do
  [ -x "$f" ] || continue
  while read -r so; do
    [ -n "$so" ] && missing+=("$(package_of "$so")")
  done < <(ldd "$f" 2>/dev/null | awk '/=> not found/ {print $1}')
done
# ffmpeg converts the media files; it is a program of its own.
command -v ffmpeg >/dev/null 2>&1 || missing+=(ffmpeg)
if [ "${#missing[@]}" -gt 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  echo "install: these Debian packages are missing: ${missing[*]}" >&2
  echo "install: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
if [ "$mode" = check ]; then
  echo "install: every package that $identifier $version needs is installed"
  exit 0
fi

# ---- The version folder and the links ----

mkdir -p "$root"
stage=$root/.install-$version-$$
trap 'rm -rf "$stage"' EXIT
rm -rf "$stage"
mkdir "$stage"
cp -a "$here/bin" "$here/share" "$here/release.json" "$here/install.sh" "$stage/"
cur=$(readlink "$root/current" 2>/dev/null || true)
if [ -e "$root/$version" ] || [ -L "$root/$version" ]; then
  # Installing the same version again: the old copy goes aside first, then away.
  old=$root/.replaced-$version-$$
  mv -T "$root/$version" "$old"
  mv -T "$stage" "$root/$version"
  rm -rf "$old"
else
  mv -T "$stage" "$root/$version"
fi
swap_link "$version" "$root/current"
if [ -n "$cur" ] && [ "$cur" != "$version" ] && [ -d "$root/$cur" ]; then
  swap_link "$cur" "$root/previous"
fi
# One version to go back to is kept; older ones go.
prev=$(readlink "$root/previous" 2>/dev/null || true)
for d in "$root"/*; do
  [ -d "$d" ] && [ ! -L "$d" ] || continue
  n=$(basename "$d")
  [ "$n" = "$version" ] || [ "$n" = "$prev" ] || rm -rf "$d"
done

# ---- Desktop entry, icons, launcher ----

exe=$root/current/$program
# Exec= quoting as desktop files want it: reserved characters escaped inside double quotes.
quoted_exe=\"$(printf '%s' "$exe" | sed -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g')\"
apps=$data_home/applications
mkdir -p "$apps"
sed "s|^Exec=.*|Exec=$(printf '%s' "$quoted_exe" | sed 's/[&|\\]/\\&/g') %u|" \
  "$here/share/applications/$identifier.desktop" | write_file "$apps/$identifier.desktop"

icons=$data_home/icons/hicolor
for f in "$here"/share/icons/hicolor/*/apps/*; do
  rel=${f#"$here/share/icons/hicolor/"}
  mkdir -p "$icons/$(dirname "$rel")"
  write_file "$icons/$rel" <"$f"
done
command -v gtk-update-icon-cache >/dev/null 2>&1 && gtk-update-icon-cache -q -t "$icons" 2>/dev/null || true
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$apps" 2>/dev/null || true

bin_home=$HOME/.local/bin
mkdir -p "$bin_home"
launcher=$bin_home/$(basename "$program")
if [ -e "$launcher" ] && [ ! -L "$launcher" ]; then
  echo "install: $launcher exists and is not our link; left as it is" >&2
else
  swap_link "$exe" "$launcher"
fi

echo "install: $identifier $version installed in $root/$version"
case ":$PATH:" in
  *":$bin_home:"*) ;;
  *) echo "install: $bin_home is not on PATH; start the program with $launcher" ;;
esac
