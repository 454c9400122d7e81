#!/usr/bin/env bash
# A throw-away PostgreSQL 15 cluster for tests and for trying the PostgreSQL
# backend by hand:
#
#   scripts/pg-cluster.sh start DIR    # prints the connection URI
#   scripts/pg-cluster.sh restart DIR  # an immediate restart (a crash, for tests)
#   scripts/pg-cluster.sh stop DIR     # stops the server and removes DIR
#   scripts/pg-cluster.sh uri DIR      # prints the URI of a started cluster
#
# The server listens on a unix socket in DIR (see below) only (no TCP port, so clusters of
# several checkouts never collide), trusts local connections of its superuser
# `postgres`, and keeps `synchronous_commit` on: an acknowledged commit is on
# disk. The data directory is made with `initdb --no-sync`, which is only for
# throw-away clusters. The server refuses to run as root, so as root every
# server program runs as the `postgres` user, which then owns DIR.
#
# pg_ctl always writes the server's output to DIR/server.log and its own
# output is redirected: a server started by pg_ctl otherwise inherits the
# caller's output and holds it open, which hangs whoever waits for it to end.
#
# `stop` is safe on a cluster that never started or started halfway, and
# removes DIR only when this script made it (DIR/.vellamor-pg-cluster).
# When the server user cannot reach DIR (a checkout under /root) or DIR is
# too long for a socket path, the server's files go in a directory of
# their own under /tmp, which DIR's marker names and `stop` removes.
set -euo pipefail

usage() {
  echo "usage: $0 start|restart|stop|uri DIR" >&2
  exit 2
}
(($# == 2)) || usage
command="$1"
dir="$2"
[[ -n "$dir" ]] || usage

log() { echo "pg-cluster: $*" >&2; }

marker=".vellamor-pg-cluster"
port=5432
# shellcheck source=scripts/pg-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/pg-lib.sh"

print_uri() {
  echo "postgresql://postgres@/postgres?host=$(percent_encode "$1")&port=${port}"
}

start() {
  # The socket's name adds about 20 bytes to the directory's.
  local home
  begin_home 20 vellamor-pg
  if [[ $(id -u) -eq 0 ]]; then chown postgres: "$home"; fi
  as_server_user "$bindir/initdb" --no-sync --auth=trust --username=postgres \
    --encoding=UTF8 --locale=C -D "$home/data" >"$dir/initdb.log" 2>&1 || {
    log "initdb failed; see $dir/initdb.log"
    exit 1
  }
  cat >>"$home/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$home'
port = $port
synchronous_commit = on
fsync = on
max_connections = 200
deadlock_timeout = 200ms
EOF
  if ! as_server_user "$bindir/pg_ctl" -D "$home/data" -l "$home/server.log" \
    -w -t 60 start >/dev/null 2>&1; then
    log "the server did not start; see $home/server.log"
    exit 1
  fi
  print_uri "$home" >"$dir/uri"
  cat "$dir/uri"
}

restart() {
  [[ -e "$dir/$marker" ]] || {
    log "no cluster in $dir"
    exit 1
  }
  local home
  home="$(home_of)"
  as_server_user "$bindir/pg_ctl" -D "$home/data" -l "$home/server.log" \
    -m immediate -w -t 60 restart >/dev/null 2>&1 || {
    log "the server did not restart; see $home/server.log"
    exit 1
  }
}

stop() {
  [[ -d "$dir" ]] || return 0
  if [[ ! -e "$dir/$marker" ]]; then
    log "$dir was not made by this script; left alone"
    exit 1
  fi
  dir="$(absolute "$dir")"
  local home
  home="$(home_of)"
  if [[ -n "$home" && -f "$home/data/postmaster.pid" ]]; then
    as_server_user "$bindir/pg_ctl" -D "$home/data" -m fast -w -t 60 stop \
      >/dev/null 2>&1 || log "pg_ctl stop failed; removing $dir anyway"
  fi
  # A directory of its own under /tmp goes too (only one made here).
  if [[ -n "$home" && "$home" != "$dir" && "$home" == /tmp/vellamor-pg.* ]]; then
    rm -rf "$home"
  fi
  rm -rf "$dir"
}

case "$command" in
  start) start ;;
  restart) restart ;;
  stop) stop ;;
  uri)
    [[ -f "$dir/uri" ]] || { log "no started cluster in $dir"; exit 1; }
    cat "$dir/uri"
    ;;
  *) usage ;;
esac
