#!/usr/bin/env bash
# sanperf_exporter behind its web configuration file: TLS, basic auth,
# client certificates and reloads, checked with curl, gnutls-cli and a real
# Prometheus server scraping over TLS with a password. Certificates are made
# with openssl here. Collectors are off: only the gate in front matters.
# Usage: exporter_security_e2e_test.sh EXPORTER PROMETHEUS_DIR
set -euo pipefail
exporter=$1
promdir=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/exporter_test_lib.sh
. "$here/support/exporter_test_lib.sh"
need_prometheus prometheus
quiet=(--no-collector.disk-queues --no-collector.sessions --no-collector.sockets)

# ---- Certificates: a CA, the server's, a client's, and a stranger's ------
(
  cd "$work"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 "${ec[@]}" -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem
  openssl req "${ec[@]}" -subj /CN=localhost -keyout server.key -out server.csr
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem
  openssl req "${ec[@]}" -subj /CN=prometheus -keyout client.key -out client.csr
  openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem
  openssl req -x509 "${ec[@]}" -days 2 -subj /CN=stranger -keyout stranger.key -out stranger.pem
) >/dev/null 2>&1 || fail "openssl could not make the certificates"

# ---- --hash-password ---------------------------------------------------------
hash=$(printf 'right horse\n' | "$exporter" --hash-password)
[[ $hash == \$2b\$10\$* ]] || fail "--hash-password printed '$hash'"
printf '' | "$exporter" --hash-password >/dev/null 2>&1 && fail "--hash-password took an empty password"

tls="tls_server_config:
  cert_file: server.pem
  key_file: server.key"
cat >"$work/web.yml" <<EOF
$tls
http_server_config:
  headers:
    X-Content-Type-Options: nosniff
basic_auth_users:
  alice: '$hash'
EOF

# ---- Files that cannot be honoured: exit 1, the file named, nothing listening
refused() {  # NAME TEXT EXPECTED-MESSAGE
  printf '%s\n' "$2" >"$work/$1.yml"
  set +e
  "$exporter" --web.listen-address=127.0.0.1:0 --web.config.file="$work/$1.yml" "${quiet[@]}" \
    2>"$work/$1.err"
  local rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "$1: exit code $rc, not 1"
  grep -q "$work/$1.yml: .*$3" "$work/$1.err" || fail "$1: message $(cat "$work/$1.err")"
  ! grep -q listening "$work/$1.err" || fail "$1: listened anyway"
}
refused mismatched "$(printf 'tls_server_config:\n  cert_file: server.pem\n  key_file: client.key')" \
  'does not belong'
refused plain_password "basic_auth_users: {alice: horse}" 'not a bcrypt hash'
refused duplicate "$(printf 'basic_auth_users: {}\nbasic_auth_users: {}')" 'duplicate key'

# ---- TLS and basic auth -------------------------------------------------------
start_exporter auth --web.config.file="$work/web.yml" "${quiet[@]}"
grep -q 'TLS on .*basic authentication on (1 users)' "$work/auth.log" || fail "start-up line: $(head -1 "$work/auth.log")"
url=https://localhost:$port/metrics
get() { curl -sS --cacert "$work/ca.pem" -D "$work/h" -o "$work/body" "$@"; }
# answers CODE CURL-ARGS...: get, and the status is CODE.
answers() { get "${@:2}"; status_is "$work/h" "$1"; }
answers 401 "$url"
grep -qi '^WWW-Authenticate: Basic realm="sanperf"' "$work/h" || fail "401 without its challenge"
grep -qi '^X-Content-Type-Options: nosniff' "$work/h" || fail "configured header missing on a 401"
answers 401 -u alice:wrong "$url"
answers 401 -u mallory:'right horse' "$url"
answers 401 -H 'Authorization: Basic YWxpY2U6cmlnaHQgaG9yc2U' "$url"  # alice:right horse, padding cut
answers 200 -u alice:'right horse' "$url"
grep -qi '^X-Content-Type-Options: nosniff' "$work/h" || fail "configured header missing on a 200"
grep -q '^sanperf_exporter_build_info' "$work/body" || fail "no metrics behind the password"

# TLS 1.1 is refused; the same client speaking TLS 1.2 gets through.
tls_with() {
  gnutls-cli --x509cafile="$work/ca.pem" --priority="NORMAL:-VERS-ALL:+VERS-$1" -p "$port" localhost \
    </dev/null >/dev/null 2>&1
}
tls_with TLS1.1 && fail "a TLS 1.1 handshake succeeded"
tls_with TLS1.2 || fail "a TLS 1.2 handshake failed"
# Plain HTTP to the TLS port gets no answer and leaves the daemon serving.
curl -sS -m 5 "http://127.0.0.1:$port/metrics" >"$work/plain" 2>/dev/null && fail "plain HTTP was answered"
[ ! -s "$work/plain" ] || fail "plain HTTP got bytes back"
answers 200 -u alice:'right horse' "$url"

# ---- Reload on SIGHUP ---------------------------------------------------------
cp "$work/web.yml" "$work/good.yml"
printf 'basic_auth_users: {alice: horse}\n' >"$work/web.yml"
kill -HUP "${exporter_pid[auth]}"
wait_for_log auth 'reload refused'
grep -q "reload refused: $work/web.yml: .*not a bcrypt hash.*last good file stays" "$work/auth.log" ||
  fail "a bad file on SIGHUP was not logged as refused"
answers 401 "$url"
printf 'basic_auth_users: {}\n' >"$work/web.yml"  # valid, but would drop TLS
kill -HUP "${exporter_pid[auth]}"
wait_for_log auth 'TLS on or off'
grep -q 'turning TLS on or off takes a restart' "$work/auth.log" || fail "dropping TLS on SIGHUP was not refused"
answers 401 "$url"
sed "s/alice/bob/" "$work/good.yml" >"$work/web.yml"
kill -HUP "${exporter_pid[auth]}"
wait_for_log auth 'level=info msg="reloaded '
answers 200 -u bob:'right horse' "$url"
answers 401 -u alice:'right horse' "$url"
stop_within_5s auth TERM

# ---- Users without TLS: served, with a warning ---------------------------------
printf "basic_auth_users:\n  alice: '%s'\n" "$hash" >"$work/clear.yml"
start_exporter clear --web.config.file="$work/clear.yml" "${quiet[@]}"
grep -q 'level=warn msg=".*passwords cross the network in clear' "$work/clear.log" || fail "no clear-text warning"
curl -sS -u alice:'right horse' -D "$work/h" -o /dev/null "http://127.0.0.1:$port/metrics"
status_is "$work/h" 200

# ---- Client certificates --------------------------------------------------------
cat >"$work/mtls.yml" <<EOF
$tls
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.pem
EOF
start_exporter mtls --web.config.file="$work/mtls.yml" "${quiet[@]}"
url=https://localhost:$port/metrics
rm -f "$work/body"
# Without a certificate, or with one the CA did not sign, the handshake
# itself fails (TLS 1.2, where the client learns it) or the connection closes
# before any answer (TLS 1.3): no response at all.
for version in 1.2 1.3; do
  for who in none stranger; do
    rm -f "$work/body"
    cert=()
    [ "$who" = stranger ] && cert=(--cert "$work/stranger.pem" --key "$work/stranger.key")
    get --tls-max "$version" "${cert[@]}" "$url" 2>/dev/null && fail "TLS $version, $who: answered"
    [ ! -s "$work/body" ] || fail "TLS $version, $who: got a body"
  done
  answers 200 --tls-max "$version" --cert "$work/client.pem" --key "$work/client.key" "$url"
done

# ---- Prometheus scraping over TLS with a password ----------------------------------
start_exporter scraped --web.config.file="$work/good.yml" "${quiet[@]}"
start_prometheus <<EOF
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: sanperf
    scheme: https
    basic_auth:
      username: alice
      password: 'right horse'
    tls_config:
      ca_file: $work/ca.pem
    static_configs:
      - targets: ['localhost:$port']
EOF
wait_for_query "$prom_api" 'up{job="sanperf"} == 1' ||
  fail "Prometheus never scraped over TLS with basic auth: $(tail -5 "$work/prometheus.log")"
echo "PASS"
