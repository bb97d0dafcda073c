# Sourced by scripts/test.sh and scripts/loaded_suite.sh: start_test_services starts every service
# the suite needs in a private directory that the unprivileged service user can reach, exports
# what the tests read, and arranges for them to be stopped and removed on exit, whatever the
# outcome. Each service is scripts/services/<name>.sh, whose start prints the exports.
test_services_dir=""
test_services_started=()
stop_test_services() {
  local name
  for name in "${test_services_started[@]}"; do
    bash "$root/scripts/services/$name.sh" stop "$test_services_dir/$name" || true
  done
  test_services_started=()
  [ -z "$test_services_dir" ] || rm -rf "$test_services_dir"
  test_services_dir=""
}
start_test_services() {
  local name exports
  test_services_dir=$(mktemp -d)
  chmod 711 "$test_services_dir"
  trap 'stop_test_services' EXIT
  for name in postgres mariadb dns s3 sshd smtp mosquitto; do
    test_services_started+=("$name")
    exports=$(bash "$root/scripts/services/$name.sh" start "$test_services_dir/$name")
    eval "$exports"
  done
  # Tests that need a service fail instead of skipping when this is set.
  export CORVANE_TEST_SERVICES_REQUIRED=1
  # The MongoDB client library sets up shared-memory counters in every process that links it, in
  # /dev/shm/mongoc-<pid>; a test process killed on purpose leaves its file behind, and a later
  # process given the same pid then warns on its standard error, which tests read. Nothing reads
  # those counters.
  export MONGOC_DISABLE_SHM=1
}
