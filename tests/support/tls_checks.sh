# What the TLS tests of both builds do, sourced by them. Expects: $work (with the certificates of
# make_certificates.sh), $standin, $port (the running service's), $config (its config.json) and fail().

# GET /check against a stand-in with the certificate `name`: the status and the answer on one line, then
# the number of API requests the stand-in saw.
check_against() {
  local name=$1 out="$work/standin-$1-$RANDOM.out"
  "$standin" --port 0 --session s1=Firma --tls "$work/$name" > "$out" 2>&1 &
  local standin_pid=$!
  pids+=("$standin_pid")
  local url=
  for _ in $(seq 1 100); do url=$(grep -o 'https://127.0.0.1:[0-9]*' "$out" || true); [ -n "$url" ] && break; sleep 0.05; done
  [ -n "$url" ] || fail "the stand-in did not start with $name: $(cat "$out")"
  printf '{"Storages": [], "PortExtension": %s, "KavranoUrls": ["%s"]}' "$port" "$url" > "$config"
  curl -s --max-time 40 -w '\n%{http_code}' -H "kvSessionId: s1" -H "kvPublicUrl: $url" \
    "http://127.0.0.1:$port/check" > "$work/answer"
  echo "$(tail -n 1 "$work/answer") $(head -n 1 "$work/answer")"
  curl -sk "$url/_requests"
  echo
  kill "$standin_pid"
}

# A refusal that names the certificate and says `reason`, before the stand-in saw any request.
expect_refused() {  # <certificate> <reason>
  local result
  result=$(check_against "$1")
  case "$(head -n 1 <<<"$result")" in
    "400 \"Get \\\"https://127.0.0.1:"*"\\\": the server's TLS certificate was not accepted: "*"$2"*) ;;
    *) fail "$1: expected a refusal naming the certificate ($2), got: $result" ;;
  esac
  [ "$(tail -n 1 <<<"$result")" = 0 ] || fail "$1: the stand-in saw a request: $result"
}

# The check through a certificate from the trusted test CA succeeds.
expect_accepted() {  # <certificate>
  local result
  result=$(check_against "$1")
  [ "$(head -n 1 <<<"$result")" = '200 "Abfrage an Rest API v.4.1 erfolgreich"' ] ||
    fail "a certificate from the trusted test CA was not accepted: $result"
}
