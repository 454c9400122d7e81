#!/usr/bin/env bash
# A throw-away PostgreSQL 15 primary with a streaming standby, for the
# failover tests and bench and for trying a failover by hand:
#
#   scripts/pg-pair.sh start DIR [sync|async]  # prints the writers' URI
#   scripts/pg-pair.sh kill-primary DIR [immediate|sigkill]
#   scripts/pg-pair.sh promote DIR             # the standby becomes primary
#   scripts/pg-pair.sh uri DIR [writer|reader] # prints a URI of the pair
#   scripts/pg-pair.sh stop DIR                # stops both, removes DIR
#
# Two clusters on this machine, each listening on a unix socket of its own
# (no TCP port): the primary in DIR/primary on port 5432, and the standby in
# DIR/standby on port 5433, made from the primary by `pg_basebackup -R` and
# streaming from it through a replication slot. `sync` (the default) names
# the standby in the primary's `synchronous_standby_names` with
# `synchronous_commit = on`: a commit is acknowledged once the standby has
# its WAL on disk. `async` leaves the standby asynchronous. `start` returns
# once the standby streams (and, in `sync`, is the synchronous one).
#
# The writers' URI names both servers with `target_session_attrs=read-write`:
# libpq connects to whichever accepts writes. The reader's URI has
# `target_session_attrs=prefer-standby`: it reads from the standby while
# there is one, and from whatever server is left otherwise. Add the store's
# name as `&store=NAME`.
#
# `kill-primary` crashes the primary: `immediate` is `pg_ctl stop -m
# immediate`, `sigkill` a SIGKILL of its postmaster (the server processes it
# leaves exit by themselves once they notice; any still there after a while
# are killed, by process id). `promote` makes the standby a primary and
# returns once it accepts writes; the standby does not wait for a standby
# of its own (its `synchronous_standby_names` is empty), so writes go on
# after the failover.
#
# As in pg-cluster.sh: every server program runs as the `postgres` user
# when run as root, pg_ctl always writes to a log (DIR/primary/server.log,
# DIR/standby/server.log) with its own output redirected, `stop` is safe on a
# pair that never started or started halfway and removes DIR only when this
# script made it, and a DIR the server user cannot reach or too long for a
# socket path puts the servers' files under /tmp (named by DIR's marker).
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [sync|async] | kill-primary DIR [immediate|sigkill]" \
    "| promote DIR | uri DIR [writer|reader] | stop DIR" >&2
  exit 2
}
(($# >= 2 && $# <= 3)) || usage
command="$1"
dir="$2"
mode="${3:-}"
[[ -n "$dir" ]] || usage

log() { echo "pg-pair: $*" >&2; }

marker=".vellamor-pg-pair"
primary_port=5432
standby_port=5433
slot=vellamor_standby
standby_name=standby
# Seconds any one wait of this script lasts at most.
wait_seconds="${VELLAMOR_PG_PAIR_WAIT:-60}"

# shellcheck source=scripts/pg-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/pg-lib.sh"

require_pair() {
  [[ -e "$dir/$marker" ]] || {
    log "no pair in $dir"
    exit 1
  }
  home="$(home_of)"
}

# One value of a query on the server whose socket directory is $1 and port
# $2; fails when the server does not answer.
query() {
  as_server_user psql -X -A -t -q -h "$1" -p "$2" -U postgres -d postgres \
    -c "$3" </dev/null 2>/dev/null
}

# Waits until `query "$1" "$2" "$3"` prints $4; fails after wait_seconds.
wait_for() {
  local deadline=$((SECONDS + wait_seconds))
  while ((SECONDS < deadline)); do
    if [[ "$(query "$1" "$2" "$3" || true)" == "$4" ]]; then return 0; fi
    sleep 0.1
  done
  return 1
}

server_conf() {
  local socket_dir="$1" port="$2"
  cat <<EOF
listen_addresses = ''
unix_socket_directories = '$socket_dir'
port = $port
fsync = on
max_connections = 200
deadlock_timeout = 200ms
wal_level = replica
max_wal_senders = 4
max_replication_slots = 4
hot_standby = on
hot_standby_feedback = on
EOF
}

start() {
  case "$mode" in
    "" | sync) mode=sync ;;
    async) ;;
    *) usage ;;
  esac
  # The standby's socket's name adds about 28 bytes to the directory's.
  begin_home 28 vellamor-pg-pair
  echo "$mode" >"$dir/mode"
  local primary="$home/primary" standby="$home/standby"
  mkdir -p "$primary" "$standby"
  if [[ $(id -u) -eq 0 ]]; then chown postgres: "$home" "$primary" "$standby"; fi
  chmod 700 "$primary" "$standby"

  as_server_user "$bindir/initdb" --no-sync --auth=trust --username=postgres \
    --encoding=UTF8 --locale=C -D "$primary/data" >"$dir/initdb.log" 2>&1 || {
    log "initdb failed; see $dir/initdb.log"
    exit 1
  }
  {
    server_conf "$primary" "$primary_port"
    echo "synchronous_commit = on"
    if [[ "$mode" == sync ]]; then
      echo "synchronous_standby_names = '$standby_name'"
    fi
  } >>"$primary/data/postgresql.conf"
  if ! as_server_user "$bindir/pg_ctl" -D "$primary/data" \
    -l "$primary/server.log" -w -t "$wait_seconds" start >/dev/null 2>&1; then
    log "the primary did not start; see $primary/server.log"
    exit 1
  fi

  # The standby: a copy of the primary that streams from it (-R writes
  # primary_conninfo and standby.signal), through a slot (-C -S) so that the
  # primary keeps the WAL the standby has not received.
  as_server_user "$bindir/pg_basebackup" -h "$primary" -p "$primary_port" \
    -U postgres -D "$standby/data" -R -C -S "$slot" -X stream --no-sync \
    >"$dir/basebackup.log" 2>&1 || {
    log "pg_basebackup failed; see $dir/basebackup.log"
    exit 1
  }
  # postgresql.auto.conf is read last: the standby's own socket and port,
  # its name as the primary sees it (cluster_name is the walreceiver's
  # application_name), and no synchronous standby of its own once promoted.
  {
    server_conf "$standby" "$standby_port"
    echo "cluster_name = '$standby_name'"
    echo "synchronous_commit = on"
    echo "synchronous_standby_names = ''"
  } >>"$standby/data/postgresql.auto.conf"
  if ! as_server_user "$bindir/pg_ctl" -D "$standby/data" \
    -l "$standby/server.log" -w -t "$wait_seconds" start >/dev/null 2>&1; then
    log "the standby did not start; see $standby/server.log"
    exit 1
  fi
  local state=async
  [[ "$mode" == sync ]] && state=sync
  if ! wait_for "$primary" "$primary_port" \
    "SELECT state || ' ' || sync_state FROM pg_stat_replication" \
    "streaming $state"; then
    log "the standby does not stream ($state); see $standby/server.log"
    exit 1
  fi
  print_uri writer | tee "$dir/uri"
}

print_uri() {
  local primary="$home/primary" standby="$home/standby" attrs
  case "${1:-writer}" in
    writer) attrs=read-write ;;
    reader) attrs=prefer-standby ;;
    *) usage ;;
  esac
  echo "postgresql://postgres@/postgres?host=$(percent_encode "$primary"),$(percent_encode "$standby")&port=$primary_port,$standby_port&target_session_attrs=$attrs"
}

# True while process $1 runs (an exited one not yet reaped does not). From
# /proc, as is children_of: a minimal system may have no ps.
running() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat="${stat##*) }" # the fields after the command's name: state first
  [[ -n "$stat" && "${stat:0:1}" != Z ]]
}

# The process ids of the children of process $1.
children_of() {
  local f stat state ppid
  for f in /proc/[0-9]*/stat; do
    { read -r stat <"$f"; } 2>/dev/null || continue
    read -r state ppid _ <<<"${stat##*) }"
    if [[ "$ppid" == "$1" ]]; then
      f="${f#/proc/}"
      echo "${f%/stat}"
    fi
  done
}

kill_primary() {
  require_pair
  local data="$home/primary/data"
  [[ -f "$data/postmaster.pid" ]] || {
    log "the primary is not running"
    exit 1
  }
  case "$mode" in
    "" | immediate)
      as_server_user "$bindir/pg_ctl" -D "$data" -m immediate -w \
        -t "$wait_seconds" stop >/dev/null 2>&1 || {
        log "pg_ctl stop -m immediate failed"
        exit 1
      }
      ;;
    sigkill)
      local pid children
      pid="$(head -n 1 "$data/postmaster.pid")"
      children="$(children_of "$pid")"
      kill -KILL "$pid"
      # The postmaster's children exit once they notice it is gone; they
      # are told by process id when they take too long.
      local deadline=$((SECONDS + 10)) child left
      while ((SECONDS < deadline)); do
        left=""
        for child in $children; do
          if running "$child"; then left+=" $child"; fi
        done
        [[ -z "$left" ]] && break
        sleep 0.1
      done
      for child in ${left:-}; do kill -KILL "$child" 2>/dev/null || true; done
      ;;
    *) usage ;;
  esac
}

promote() {
  require_pair
  as_server_user "$bindir/pg_ctl" -D "$home/standby/data" -w \
    -t "$wait_seconds" promote >/dev/null 2>&1 || {
    log "the standby was not promoted; see $home/standby/server.log"
    exit 1
  }
  wait_for "$home/standby" "$standby_port" "SELECT pg_is_in_recovery()" f || {
    log "the promoted standby does not accept writes"
    exit 1
  }
}

# Stops the server of data directory $1 when one runs there; a postmaster
# already gone (killed) leaves only its pid file.
stop_server() {
  local data="$1" pid
  [[ -f "$data/postmaster.pid" ]] || return 0
  pid="$(head -n 1 "$data/postmaster.pid")"
  if [[ -n "$pid" ]] && running "$pid"; then
    as_server_user "$bindir/pg_ctl" -D "$data" -m immediate -w \
      -t "$wait_seconds" stop >/dev/null 2>&1 ||
      log "pg_ctl stop failed in $data; removing it anyway"
  fi
}

stop() {
  [[ -d "$dir" ]] || return 0
  if [[ ! -e "$dir/$marker" ]]; then
    log "$dir was not made by this script; left alone"
    exit 1
  fi
  dir="$(absolute "$dir")"
  home="$(home_of)"
  if [[ -n "$home" ]]; then
    # The standby first: stopped before the primary, it never waits for it.
    stop_server "$home/standby/data"
    stop_server "$home/primary/data"
    if [[ "$home" != "$dir" && "$home" == /tmp/vellamor-pg-pair.* ]]; then
      rm -rf "$home"
    fi
  fi
  rm -rf "$dir"
}

case "$command" in
  start) start ;;
  kill-primary) kill_primary ;;
  promote) promote ;;
  stop) stop ;;
  uri)
    require_pair
    [[ -f "$dir/uri" ]] || {
      log "no started pair in $dir"
      exit 1
    }
    print_uri "${mode:-writer}"
    ;;
  *) usage ;;
esac
