# The nginx the benchmarks hold torvak-server against; sourced by bench/run.sh, bench/server_garbage.sh
# and bench/testbed/testbed.sh, so that every figure compares with the same nginx.
#
#   nginx_conf DIR LISTEN GARBAGE [--workers N] [--echo-module SO] [--proxy URL] >DIR/nginx.conf
#
# Prints a configuration that serves the file GARBAGE at /backend/garbage.php with sendfile (put it on
# tmpfs) and keeps its pid file, error log and temporary files in DIR (DIR/body must exist).
#   --workers N       worker processes (default 2)
#   --echo-module SO  load the echo module (nginx-light depends on it) for an upload sink at
#                     /backend/empty.php that reads the whole body before it answers; `return 200` would
#                     answer at once and drop the body afterwards. Bodies over 1 MiB go to DIR/body.
#   --proxy URL       pass every other path to URL (torvak-server), so one address serves a whole test
nginx_conf() {
  local dir=$1 listen=$2 garbage=$3 workers=2 echo_mod="" proxy=""
  shift 3
  while [ $# -gt 0 ]; do
    case $1 in
      --workers) workers=$2 ;;
      --echo-module) echo_mod=$2 ;;
      --proxy) proxy=$2 ;;
      *) echo "nginx_conf: unknown option $1" >&2; return 2 ;;
    esac
    shift 2
  done

  if [ -n "$echo_mod" ]; then echo "load_module $echo_mod;"; fi
  cat <<EOF
user root root;
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log error;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/body;
  fastcgi_temp_path $dir/body;
  uwsgi_temp_path $dir/body;
  scgi_temp_path $dir/body;
  server {
    listen $listen;
    client_max_body_size 0;
    location = /backend/garbage.php {
      default_type application/octet-stream;
      alias $garbage;
    }
EOF
  if [ -n "$echo_mod" ]; then
    cat <<EOF
    location = /backend/empty.php {
      client_body_buffer_size 1m;
      echo_read_request_body;
      echo "";
    }
EOF
  fi
  if [ -n "$proxy" ]; then
    cat <<EOF
    location / {
      proxy_pass $proxy;
    }
EOF
  fi
  echo "  }"
  echo "}"
}
