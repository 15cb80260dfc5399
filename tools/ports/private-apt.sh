# Sourced by the ports scripts: a private apt state for another Debian release or architecture, so
# that packages are resolved and downloaded without touching this machine's own apt state.
#   private_apt SUITE ARCH STATE_DIR   sets the array apt_opts and fetches the package lists
# The archive is the one this machine's own apt sources name, so no address is written here.
private_apt() {
    local suite=$1 arch=$2 state=$3 archive
    archive=$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | grep -v security | head -n1)
    [ -n "$archive" ] || archive=$(awk '$1 == "deb" && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
    [ -n "$archive" ] || { echo "no Debian archive found in this machine's apt sources" >&2; return 1; }
    mkdir -p "$state/lists/partial" "$state/archives/partial" "$state/etc/preferences.d" "$state/etc/sources.list.d"
    printf '%s\n' \
        "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $suite main" \
        "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $suite main" \
        > "$state/etc/sources.list"
    [ -e "$state/status" ] || : > "$state/status"
    apt_opts=(
        -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
        -o "Dir::State=$state" -o "Dir::State::Lists=$state/lists" -o "Dir::State::status=$state/status"
        -o "Dir::Cache=$state" -o "Dir::Cache::archives=$state/archives"
        -o "Dir::Etc::SourceList=$state/etc/sources.list" -o "Dir::Etc::SourceParts=$state/etc/sources.list.d"
        -o "Dir::Etc::Preferences=$state/etc/preferences" -o "Dir::Etc::PreferencesParts=$state/etc/preferences.d"
        -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root"
    )
    # The package lists are fetched once a day at most.
    if [ -z "$(find "$state/lists" -maxdepth 1 -name '*Sources*' -mtime -1 2>/dev/null | head -n1)" ]; then
        echo "apt: fetching the $suite/$arch package lists"
        apt-get "${apt_opts[@]}" -q update >/dev/null
    fi
}
