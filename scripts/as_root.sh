# Sourced by the set-up scripts: as_root COMMAND... runs a command as root. Root runs it
# itself; another account asks for root through sudo where there is one, else through su
# (root's password).
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "$(basename "$0"): this step needs root; su asks for root's password" >&2
    su root -c "$(printf '%q ' "$@")"
  fi
}
