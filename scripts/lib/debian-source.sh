# Sourced by scripts that build from Debian's source packages. korvo_debian_source DIR PACKAGE[=VERSION]
# unpacks the source package into DIR (once; later calls reuse it) and prints the folder it made.
# apt runs with a private configuration under $KORVO_APT_DIR: a deb-src entry for each Debian
# archive apt already uses (taken from apt's own index targets, so no host is named here) and
# lists of its own, leaving the system's sources and lists untouched.
korvo_apt_private() {
  local dir=$KORVO_APT_DIR
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg opts=""
  [ -f "$keyring" ] && opts="[signed-by=$keyring] "
  apt-get indextargets --format '$(ORIGIN) $(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' \
    | awk -v opts="$opts" '$1 == "Debian" && $2 == "deb" { print "deb-src " opts $3 " " $4 " " $5 }' \
    | sort -u > "$dir/sources.list.d/debian-src.list"
  if [ ! -s "$dir/sources.list.d/debian-src.list" ]; then
    echo "debian-source: apt uses no Debian archive to take sources from" >&2
    return 1
  fi
}

korvo_apt() {
  apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$KORVO_APT_DIR/sources.list.d" \
    -o Dir::State::Lists="$KORVO_APT_DIR/lists" -o APT::Sandbox::User=root "$@"
}

korvo_debian_source() {
  local into=$1 pkg=$2 name=${2%%=*}
  mkdir -p "$into"
  local found
  found=$(find "$into" -mindepth 1 -maxdepth 1 -type d -name "$name-*" -print -quit)
  if [ -z "$found" ]; then
    if [ ! -f "$KORVO_APT_DIR/.updated" ]; then
      korvo_apt_private
      korvo_apt update -qq >&2
      touch "$KORVO_APT_DIR/.updated"
    fi
    # A pinned version is fetched from whichever archive apt picks; when that one cannot serve it,
    # each archive's own version of the package is tried in turn.
    local releases
    releases=$(awk '{ print $(NF-1) }' "$KORVO_APT_DIR/sources.list.d/debian-src.list")
    (cd "$into" && { korvo_apt source -qq "$pkg" >&2 || for r in $releases; do
      korvo_apt source -qq "$name/$r" >&2 && break; done; }) || true
    found=$(find "$into" -mindepth 1 -maxdepth 1 -type d -name "$name-*" -print -quit)
  fi
  [ -n "$found" ] || { echo "debian-source: no source of $pkg" >&2; return 1; }
  echo "$found"
}
