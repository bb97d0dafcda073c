#!/usr/bin/env bash
# Starts or stops a throw-away OpenSSH server that serves SFTP only, for the SFTP tests.
#   sshd.sh start <state-dir>   prints the exports below for eval
#   sshd.sh stop <state-dir>    stops the server, removes its user and the state directory
# The server listens on a free loopback port with its own ed25519 and RSA host keys, no PAM, and
# `ForceCommand internal-sftp` for one unprivileged user of its own, who logs in with a password or
# any of the client keys in <state-dir>/keys (OpenSSH, PKCS#8, encrypted PKCS#8, PKCS#1 with the
# legacy PEM encryption, SEC1). Password logins read the shadow file, so this needs root; without
# root it prints nothing and the SFTP tests skip (or fail under CORVANE_TEST_SERVICES_REQUIRED).
#
# Exports: CORVANE_TEST_SSH_PORT, CORVANE_TEST_SSH_USER, CORVANE_TEST_SSH_PASSWORD,
# CORVANE_TEST_SSH_HOME (the user's directory, also readable here), CORVANE_TEST_SSH_KEYS (the
# client key directory), CORVANE_TEST_SSH_KEY_PASSPHRASE, CORVANE_TEST_SSH_ED25519_FINGERPRINT
# and CORVANE_TEST_SSH_RSA_FINGERPRINT (the host keys, as ssh-keygen -lf prints them).
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop <state-dir>" >&2; exit 2; }

case "$cmd" in
start)
  if [ "$(id -u)" -ne 0 ]; then
    echo "sshd.sh: needs root (password logins read the shadow file); the SFTP tests will skip" >&2
    exit 0
  fi
  [ -x /usr/sbin/sshd ] || { echo "sshd.sh: openssh-server is not installed" >&2; exit 1; }
  mkdir -p "$dir/keys" /run/sshd
  chmod 755 "$dir"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # One user per server, so that servers of parallel runs never share a password.
  user="cxsftp$port"
  echo "$user" > "$dir/user"
  password=$(openssl rand -hex 16)
  passphrase=$(openssl rand -hex 12)
  (
    flock 9
    id "$user" >/dev/null 2>&1 || useradd --system --no-create-home --home-dir "$dir/home" \
      --shell /usr/sbin/nologin "$user"
    echo "$user:$password" | chpasswd
  ) 9>/run/lock/corvane-test-users.lock
  mkdir -p "$dir/home"
  chown "$user" "$dir/home"

  ssh-keygen -q -t ed25519 -N '' -C corvane-test-host -f "$dir/host_ed25519"
  ssh-keygen -q -t rsa -b 3072 -N '' -C corvane-test-host -f "$dir/host_rsa"
  keys="$dir/keys"
  ssh-keygen -q -t ed25519 -N '' -C openssh -f "$keys/openssh_ed25519"
  ssh-keygen -q -t ed25519 -N "$passphrase" -C openssh-encrypted -f "$keys/openssh_ed25519_encrypted"
  ssh-keygen -q -t rsa -b 3072 -N '' -C openssh-rsa -f "$keys/openssh_rsa"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$keys/pkcs8_rsa.pem" 2>/dev/null
  openssl pkcs8 -topk8 -in "$keys/pkcs8_rsa.pem" -out "$keys/pkcs8_rsa_encrypted.pem" \
    -v2 aes-256-cbc -passout "pass:$passphrase"
  openssl genrsa -traditional -aes128 -passout "pass:$passphrase" -out "$keys/pkcs1_rsa_encrypted.pem" 2048 2>/dev/null
  openssl ecparam -name prime256v1 -genkey -noout -out "$keys/sec1_ec.pem"
  for key in pkcs8_rsa.pem sec1_ec.pem; do
    ssh-keygen -y -f "$keys/$key" > "$keys/$key.pub"
  done
  for key in pkcs8_rsa_encrypted.pem pkcs1_rsa_encrypted.pem; do
    ssh-keygen -y -P "$passphrase" -f "$keys/$key" > "$keys/$key.pub"
  done
  # A key the server does not know.
  ssh-keygen -q -t ed25519 -N '' -C stranger -f "$keys/unknown_ed25519"
  cat "$keys"/openssh_ed25519.pub "$keys"/openssh_ed25519_encrypted.pub "$keys"/openssh_rsa.pub \
    "$keys"/*.pem.pub > "$dir/authorized_keys"
  chmod 644 "$dir/authorized_keys" "$keys"/*

  cat >"$dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
HostKey $dir/host_rsa
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin no
AllowUsers $user
MaxStartups 200
MaxSessions 50
MaxAuthTries 20
LoginGraceTime 30
AllowTcpForwarding no
X11Forwarding no
Subsystem sftp internal-sftp
ForceCommand internal-sftp
LogLevel VERBOSE
CONF
  /usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log" || { cat "$dir/sshd.log" >&2; exit 1; }
  for _ in $(seq 50); do [ -s "$dir/sshd.pid" ] && break; sleep 0.1; done
  [ -s "$dir/sshd.pid" ] || { echo "sshd.sh: sshd did not start" >&2; cat "$dir/sshd.log" >&2; exit 1; }
  fp() { ssh-keygen -lf "$1" | awk '{print $2}'; }
  echo "export CORVANE_TEST_SSH_PORT='$port'"
  echo "export CORVANE_TEST_SSH_USER='$user'"
  echo "export CORVANE_TEST_SSH_PASSWORD='$password'"
  echo "export CORVANE_TEST_SSH_HOME='$dir/home'"
  echo "export CORVANE_TEST_SSH_KEYS='$keys'"
  echo "export CORVANE_TEST_SSH_KEY_PASSPHRASE='$passphrase'"
  echo "export CORVANE_TEST_SSH_ED25519_FINGERPRINT='$(fp "$dir/host_ed25519.pub")'"
  echo "export CORVANE_TEST_SSH_RSA_FINGERPRINT='$(fp "$dir/host_rsa.pub")'"
  ;;
stop)
  if [ -f "$dir/sshd.pid" ]; then kill "$(cat "$dir/sshd.pid")" 2>/dev/null || true; fi
  if [ -f "$dir/user" ] && [ "$(id -u)" -eq 0 ]; then
    user=$(cat "$dir/user")
    ( flock 9; userdel -f "$user" 2>/dev/null || true ) 9>/run/lock/corvane-test-users.lock
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop <state-dir>" >&2; exit 2 ;;
esac
