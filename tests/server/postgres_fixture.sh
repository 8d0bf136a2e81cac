#!/usr/bin/env bash
# A private PostgreSQL for one test run, so that the storage tests need no database of the
# machine's: a cluster of its own in DIR, reached only through a Unix socket, with the superuser
# "halvenor" and no password.
#   postgres_fixture.sh start DIR   removes what an earlier run left in DIR, makes the cluster and
#                                   starts it; prints one line with the connection string
#   postgres_fixture.sh stop DIR    stops it and removes its files (the log stays)
# DIR/data is the cluster, DIR/socket the socket's folder, DIR/server.log the output of initdb
# and of the server. On a failure the log is printed and the exit status is not zero.
#
# PostgreSQL refuses to run as root. Run as root (CI), the server's programs run as the postgres
# user that Debian's postgresql package makes, owning the cluster; the tests themselves stay root
# and connect through the socket as "halvenor".
set -euo pipefail

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}
if [ $# -ne 2 ] || [ -z "$2" ]; then
  usage
fi
action=$1
case "$action" in
  start | stop) ;;
  *) usage ;;
esac

mkdir -p -- "$2"
dir=$(cd -- "$2" && pwd -P)
log=$dir/server.log
# The server's programs are started from a folder every user may enter: one they cannot enter
# makes them complain.
cd /

# The newest PostgreSQL installed, as Debian lays them out side by side.
shopt -s nullglob
installed=(/usr/lib/postgresql/*/bin/pg_ctl)
shopt -u nullglob
if [ ${#installed[@]} -eq 0 ]; then
  echo "no PostgreSQL server under /usr/lib/postgresql: install Debian's postgresql package" \
    "(scripts/setup.sh)"
  exit 1
fi
bin=$(printf '%s\n' "${installed[@]}" | sort -V | tail -n 1)
bin=${bin%/pg_ctl}

as_server=()
server_user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  if ! id -u postgres >/dev/null 2>&1; then
    echo "there is no postgres user to run PostgreSQL as: install Debian's postgresql package" \
      "(scripts/setup.sh)"
    exit 1
  fi
  as_server=(runuser -u postgres --)
  server_user=postgres
fi
run_as_server() {
  if [ ${#as_server[@]} -gt 0 ]; then
    "${as_server[@]}" "$@"
  else
    "$@"
  fi
}

# DIR/data and DIR/socket are folders, or links to them in a folder of their own under /tmp when
# the server's user cannot enter DIR (a build folder in root's home). The real path of one.
real_path() {
  if [ -L "$dir/$1" ]; then
    readlink -- "$dir/$1"
  else
    printf '%s\n' "$dir/$1"
  fi
}

# The process id of the server running on the cluster in $1, if one is: the pid file's, and only
# while that process is a server in this cluster (it works in its data folder), since a killed
# run's pid may be some other process's by now.
server_pid() {
  local pid_file=$1/postmaster.pid pid
  [ -f "$pid_file" ] || return 1
  pid=$(head -n 1 -- "$pid_file" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [ "$(readlink -- "/proc/$pid/cwd" 2>/dev/null)" = "$(readlink -f -- "$1")" ] || return 1
  printf '%s\n' "$pid"
}

remove_cluster_folders() {
  local name target
  for name in data socket; do
    if [ -L "$dir/$name" ]; then
      target=$(readlink -- "$dir/$name")
      rm -f -- "$dir/$name"
      case "$target" in
        /tmp/halvenor-postgres.*/"$name") rm -rf -- "${target%/*}" ;;
      esac
    elif [ -e "$dir/$name" ]; then
      rm -rf -- "${dir:?}/$name"
    fi
  done
}

show_log_and_fail() {
  echo "$1"
  if [ -f "$log" ]; then
    echo "--- $log ---"
    cat -- "$log"
  fi
  exit 1
}

start() {
  local data socket home pid setting

  # What a killed run left: its server first, then its files.
  data=$(real_path data)
  if pid=$(server_pid "$data"); then
    run_as_server "$bin/pg_ctl" stop -D "$data" -m immediate -w -s >/dev/null 2>&1 ||
      kill -KILL "$pid" 2>/dev/null || true
  fi
  remove_cluster_folders
  rm -f -- "$log"

  data=$dir/data
  socket=$dir/socket
  if ! run_as_server test -x "$dir"; then
    home=$(mktemp -d /tmp/halvenor-postgres.XXXXXX)
    chmod 755 -- "$home"
    mkdir -- "$home/data" "$home/socket"
    ln -s -- "$home/data" "$dir/data"
    ln -s -- "$home/socket" "$dir/socket"
    data=$home/data
    socket=$home/socket
  else
    mkdir -- "$data" "$socket"
  fi
  chmod 700 -- "$data"
  if [ ${#as_server[@]} -gt 0 ]; then
    chown -- "$server_user:" "$data" "$socket"
  fi

  # A Unix socket's name holds at most 107 bytes, both where the server makes it and where the
  # tests reach it; the server names it after its port, five digits at most.
  local socket_name=/.s.PGSQL.65535
  for setting in "$socket" "$dir/socket"; do
    if [ $((${#setting} + ${#socket_name})) -gt 107 ]; then
      remove_cluster_folders
      echo "the socket's path under $setting is longer than a Unix socket's name may be" \
        "(107 bytes): use a build folder with a shorter path"
      exit 1
    fi
  done

  # The log is opened here, not by the server's user, who may not write in DIR.
  : >"$log"
  if ! run_as_server "$bin/initdb" -D "$data" -A trust -U halvenor -E UTF8 --locale=C \
    --no-sync >>"$log" 2>&1; then
    remove_cluster_folders
    show_log_and_fail "initdb failed"
  fi

  # Nothing but the socket; and no waiting for the disk, since the cluster lives only as long as
  # the test run.
  # The folder is one quoted item of a list inside a quoted setting: a double quote is doubled
  # for the list, a backslash and a single quote are escaped for the setting.
  setting=${socket//\"/\"\"}
  setting=${setting//\\/\\\\}
  setting=${setting//\'/\'\'}
  {
    echo "listen_addresses = ''"
    echo "unix_socket_directories = '\"$setting\"'"
    echo "fsync = off"
    echo "synchronous_commit = off"
    echo "full_page_writes = off"
  } >>"$data/postgresql.conf"

  if ! run_as_server "$bin/pg_ctl" start -D "$data" -w -t 120 -s >>"$log" 2>&1; then
    run_as_server "$bin/pg_ctl" stop -D "$data" -m immediate -w -s >/dev/null 2>&1 || true
    remove_cluster_folders
    show_log_and_fail "PostgreSQL did not start"
  fi
  echo "postgres ready: host=$dir/socket user=halvenor dbname=postgres"
}

stop() {
  local data
  data=$(real_path data)
  if server_pid "$data" >/dev/null; then
    if ! run_as_server "$bin/pg_ctl" stop -D "$data" -m fast -w -t 120 -s >>"$log" 2>&1; then
      show_log_and_fail "PostgreSQL did not stop"
    fi
  fi
  remove_cluster_folders
}

"$action"
