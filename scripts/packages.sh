# Sourced by the scripts that need Debian packages. `install_missing LABEL PACKAGE...` installs
# those of PACKAGE... not installed yet (with sudo when not root) and says so under LABEL; a
# PACKAGE that is already there costs one dpkg query.
install_missing() {
  local label=$1 p
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "$label: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

# `need_universal_ctags LABEL`: universal-ctags on PATH (the source checks read its tags),
# installed under LABEL when ctags is missing or another ctags.
need_universal_ctags() {
  command -v ctags >/dev/null 2>&1 && ctags --version 2>/dev/null | grep -q 'Universal Ctags' && return 0
  install_missing "$1" universal-ctags
}
