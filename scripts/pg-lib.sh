# What pg-cluster.sh and pg-pair.sh share, sourced by both: the server
# programs, running them as the server user, and the start of a throw-away
# server's directory. The caller sets `dir` (the directory it was given),
# `marker` (the name of its marker file in it) and `log` (a function).

# The server programs: PG_BINDIR, or Debian's PostgreSQL 15.
bindir="${PG_BINDIR:-/usr/lib/postgresql/15/bin}"

# Runs a server program; as root, as the `postgres` user, since the server
# refuses to run as root.
as_server_user() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

absolute() { (cd "$1" && pwd -P); }

# The directory the server's files are in, as the marker names it; empty
# before a start.
home_of() {
  if [[ -s "$dir/$marker" ]]; then cat "$dir/$marker"; fi
}

# $1 percent-encoded for a URI's query, but for the characters a path
# usually holds.
percent_encode() {
  local text="$1" encoded="" c i
  for ((i = 0; i < ${#text}; i++)); do
    c="${text:i:1}"
    case "$c" in
      [A-Za-z0-9/._~-]) encoded+="$c" ;;
      *) encoded+="$(printf '%%%02X' "'$c")" ;;
    esac
  done
  printf '%s' "$encoded"
}

# Makes `dir` a new, empty directory of this script's (made absolute) and
# chooses the directory the servers' files go in, written to the marker and
# left in `home`: `dir` itself, or, when the server user cannot reach it (a
# checkout under /root, say) or its socket paths would pass the 107 bytes a
# unix socket path may hold (`dir` plus $1 bytes), a directory of its own
# under /tmp named from $2. Exits with a message when `dir` holds a server
# already, is not empty, or the server programs are missing.
begin_home() {
  local extra="$1" name="$2"
  if [[ -e "$dir/$marker" ]]; then
    log "$dir holds a server already; stop it first"
    exit 1
  fi
  if [[ ! -x "$bindir/initdb" ]]; then
    log "no $bindir/initdb: install postgresql-15 (scripts/setup.sh does)"
    exit 1
  fi
  mkdir -p "$dir"
  dir="$(absolute "$dir")"
  if [[ -n "$(ls -A "$dir")" ]]; then
    log "$dir is not empty"
    exit 1
  fi
  home="$dir"
  if ((${#dir} + extra > 107)) ||
    { [[ $(id -u) -eq 0 ]] && ! runuser -u postgres -- test -x "$dir"; }; then
    home="$(mktemp -d "/tmp/$name.XXXXXX")"
  fi
  echo "$home" >"$dir/$marker"
}
