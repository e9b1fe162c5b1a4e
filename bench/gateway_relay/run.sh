#!/usr/bin/env bash
# The gateway helper's relay against the same upstream called directly and
# through nginx as a reverse proxy, all measured with wrk in the same run.
#
#   run.sh <norva-gateway> <gateway_relay_upstream>
#
# Environment: THREADS (2), CONNECTIONS (32), DURATION (10s), ROUNDS (3),
# NGINX (nginx on PATH or /usr/sbin/nginx), WRK (wrk on PATH).
# Prints requests/second and median latency for each, the gateway/nginx
# throughput ratio (goal >= 0.7) and the gateway's added median latency over
# the direct call (goal < 1 ms). Never fails on a figure.
set -euo pipefail

gateway=${1:?usage: run.sh <norva-gateway> <gateway_relay_upstream>}
upstream_bin=${2:?usage: run.sh <norva-gateway> <gateway_relay_upstream>}
threads=${THREADS:-2}
connections=${CONNECTIONS:-32}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
here=$(cd "$(dirname "$0")" && pwd)
wrk=${WRK:-$(command -v wrk || true)}
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
[[ -x $wrk ]] || { echo "wrk not found" >&2; exit 2; }
[[ -x $nginx ]] || { echo "nginx not found" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norva-gateway-bench.XXXXXX")
pids=()
wrk_pid=
cleanup() {
  local pid
  [[ -n $wrk_pid ]] && kill -TERM "$wrk_pid" 2>/dev/null
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Waits until something accepts connections on the loopback port.
wait_port() {
  local port=$1 i
  for ((i = 0; i < 100; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listening on 127.0.0.1:$port" >&2
  return 1
}

# A port nobody answers on (nginx needs one written into its configuration).
free_port() {
  local port
  for ((;;)); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
}

# First line of a file that a starting program writes to, within 5 s.
first_line() {
  local file=$1 i
  for ((i = 0; i < 100; i++)); do
    if [[ -s $file ]] && IFS= read -r line < "$file"; then echo "$line"; return 0; fi
    sleep 0.05
  done
  return 1
}

# --- start the three servers -------------------------------------------------
"$upstream_bin" 0 > "$work/upstream.out" &
pids+=($!)
upstream_port=$(first_line "$work/upstream.out") || { echo "upstream did not start" >&2; exit 1; }
wait_port "$upstream_port"

"$gateway" --host 127.0.0.1 --port 0 --upstream "http://127.0.0.1:$upstream_port/v1" --alias tarvex-model \
  > "$work/gateway.out" &
pids+=($!)
gateway_line=$(first_line "$work/gateway.out") || { echo "gateway did not start" >&2; exit 1; }
gateway_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' <<< "$gateway_line")
wait_port "$gateway_port"

nginx_port=$(free_port)
mkdir -p "$work/nginx/tmp"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  upstream model {
    server 127.0.0.1:$upstream_port;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    keepalive_requests 1000000;
    location / {
      proxy_pass http://model;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      # Streams answers as the gateway does, so both relay the same way.
      proxy_buffering off;
    }
  }
}
CONF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
wait_port "$nginx_port" || { cat "$work/nginx/error.log" >&2; exit 1; }

# --- measure -------------------------------------------------------------------
# Appends "<name> <requests/s> <median µs>" for one wrk run to the series file
# and keeps wrk's summary lines. wrk runs in the background so that a signal
# reaches the clean-up at once.
measure() {
  local name=$1 port=$2 t=$3 c=$4
  "$wrk" -t"$t" -c"$c" -d"$duration" --latency -s "$here/chat.lua" "http://127.0.0.1:$port/v1/chat/completions" \
    > "$work/wrk.out" &
  wrk_pid=$!
  wait "$wrk_pid"
  wrk_pid=
  {
    echo "--- $name (wrk -t$t -c$c -d$duration)"
    grep -E "^ *(Latency +[0-9]|Requests/sec|50%|99%|Non-2xx|Socket errors)" "$work/wrk.out" | sed 's/^ */    /'
  } >> "$work/wrk.log"
  awk -v name="$name" '
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" {
      v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      if (unit == "us") m = v; else if (unit == "ms") m = v * 1000; else if (unit == "s") m = v * 1000000; else m = v
    }
    END { printf "%s %s %s\n", name, rps, m }' "$work/wrk.out" >> "$work/series"
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

run_series() {
  local t=$1 c=$2 r name port
  : > "$work/series"
  for ((r = 1; r <= rounds; r++)); do
    # Interleaved, so a busier moment of the machine hits all three alike.
    for name in direct nginx gateway; do
      case $name in
        direct) port=$upstream_port ;;
        nginx) port=$nginx_port ;;
        gateway) port=$gateway_port ;;
      esac
      measure "$name" "$port" "$t" "$c"
    done
  done
  for name in direct nginx gateway; do
    rps=$(awk -v n=$name '$1 == n { print $2 }' "$work/series" | median)
    p50=$(awk -v n=$name '$1 == n { print $3 }' "$work/series" | median)
    printf -v "rps_$name" '%s' "$rps"
    printf -v "p50_$name" '%s' "$p50"
  done
}

report() {
  local title=$1
  echo
  echo "$title (median of $rounds rounds)"
  printf '  %-8s %12.0f req/s   median latency %8.0f us\n' direct "$rps_direct" "$p50_direct"
  printf '  %-8s %12.0f req/s   median latency %8.0f us\n' nginx "$rps_nginx" "$p50_nginx"
  printf '  %-8s %12.0f req/s   median latency %8.0f us\n' gateway "$rps_gateway" "$p50_gateway"
  awk -v g="$rps_gateway" -v n="$rps_nginx" 'BEGIN { printf "  throughput gateway/nginx: %.2f (goal >= 0.70)\n", g / n }'
  awk -v g="$p50_gateway" -v n="$p50_nginx" -v d="$p50_direct" \
    'BEGIN { printf "  added median latency over direct: gateway %.3f ms (goal < 1 ms), nginx %.3f ms\n", (g - d) / 1000, (n - d) / 1000 }'
}

echo "norva-gateway relay benchmark: POST /v1/chat/completions, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
run_series "$threads" "$connections"
report "Throughput, wrk -t$threads -c$connections -d$duration"
run_series 1 1
report "One connection at a time, wrk -t1 -c1 -d$duration"
echo
echo "wrk summaries:"
cat "$work/wrk.log"
