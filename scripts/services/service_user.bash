# Sourced by the service scripts: `run_as` is the prefix that runs a server as the unprivileged
# system user corvane-test when the caller is root (the user is made on first use), else nothing.
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  if ! id corvane-test >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin corvane-test
  fi
  run_as=(runuser -u corvane-test --)
fi
