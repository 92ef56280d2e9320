#!/usr/bin/env python3
"""A throwaway PostgreSQL cluster for the tests.

initdb and pg_ctl make and start a cluster in a temporary directory, reached
only through a Unix socket there (no TCP port, no system service touched).
initdb refuses to run as root, so under root the server runs as an
unprivileged user ("postgres" when the system has one, else "nobody").

As a program, `pg_cluster.py run -- COMMAND...` starts a cluster, runs
COMMAND with TAVO_TEST_PG_URL set to a URL of it (without a repo parameter),
stops the cluster and exits with COMMAND's status. When the server binaries
are missing it runs COMMAND with TAVO_TEST_PG_SKIP set to the reason instead,
and the tests that need a server skip saying so.
"""

import glob
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

SUPERUSER = "tavo"
DATABASE = "postgres"
PORT = 5432  # only names the socket file, in a directory of our own
MISSING = (
    "PostgreSQL server binaries not found (initdb, pg_ctl); "
    "install Debian's postgresql package or set TAVO_PG_BIN"
)


def find_bin_dir():
    """The directory of initdb and pg_ctl, or None."""
    candidates = []
    if os.environ.get("TAVO_PG_BIN"):
        candidates.append(os.environ["TAVO_PG_BIN"])
    # Debian keeps the server binaries off PATH, one directory per version.
    candidates += sorted(
        glob.glob("/usr/lib/postgresql/*/bin"),
        key=lambda d: int(d.split("/")[-2]) if d.split("/")[-2].isdigit() else 0,
        reverse=True,
    )
    initdb = shutil.which("initdb")
    if initdb:
        candidates.append(os.path.dirname(initdb))
    for d in candidates:
        if all(os.access(os.path.join(d, b), os.X_OK) for b in ("initdb", "pg_ctl", "postgres")):
            return d
    return None


def _server_user():
    """(uid, gid) to run the server as, or None to run it as ourselves."""
    if os.geteuid() != 0:
        return None
    for name in ("postgres", "nobody"):
        try:
            entry = pwd.getpwnam(name)
        except KeyError:
            continue
        return entry.pw_uid, entry.pw_gid
    raise RuntimeError("running as root and no unprivileged user to run the server as")


def reachable(path):
    """Whether the server's user can reach `path` (under root it is another
    user, who needs to pass through every directory above it)."""
    user = _server_user()
    if user is None:
        return True
    path = os.path.abspath(path)
    while True:
        st = os.stat(path)
        if not (st.st_mode & 0o001 or (st.st_uid == user[0] and st.st_mode & 0o100)):
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def _tool_env():
    """The environment for the server's programs: ours, less a preloaded
    library (a sanitizer runtime for the module under test), which the
    server's processes must not load."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


class Cluster:
    """One cluster; `start()` makes and starts it, `stop()` removes it. Its
    directory goes under `parent` (default: the system temp directory), which
    the server's user must be able to reach."""

    def __init__(self, bin_dir, fsync=True, parent=None):
        self.bin = bin_dir
        self.fsync = fsync
        self.user = _server_user()
        self.dir = os.path.abspath(tempfile.mkdtemp(prefix="tavo-pg.", dir=parent))
        self.data = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "run")
        self.log = os.path.join(self.sock, "server.log")

    def _server(self, args, check=True, **kwargs):
        """Runs a server binary as the server's user."""
        extra = {}
        if self.user:
            extra = {"user": self.user[0], "group": self.user[1], "extra_groups": []}
        done = subprocess.run(
            [os.path.join(self.bin, args[0])] + args[1:],
            cwd=self.dir,
            capture_output=True,
            text=True,
            timeout=120,
            env=_tool_env(),
            **extra,
            **kwargs,
        )
        if check and done.returncode != 0:
            raise RuntimeError(f"{args[0]} failed ({done.returncode}): {done.stderr.strip()}")
        return done

    def start(self):
        os.mkdir(self.data, 0o700)
        os.mkdir(self.sock, 0o755)
        if self.user:
            os.chmod(self.dir, 0o755)  # the server's user must reach its directories
            for d in (self.data, self.sock):
                os.chown(d, *self.user)
        self._server(
            ["initdb", "-D", self.data, "-U", SUPERUSER, "--auth=trust", "--no-locale",
             "-E", "UTF8", "--no-sync"]
        )
        with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
            conf.write(
                "listen_addresses = ''\n"
                f"unix_socket_directories = '{self.sock}'\n"
                f"port = {PORT}\n"
                "shared_buffers = 64MB\n"
                f"fsync = {'on' if self.fsync else 'off'}\n"
            )
        # Password logins for one role, so that tests can see a refused one.
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as hba:
            hba.write("local all tavo_pw scram-sha-256\nlocal all all trust\n")
        self._server(["pg_ctl", "-D", self.data, "-l", self.log, "-w", "start"])
        return self

    def url(self, repo=None, user=SUPERUSER, password=None, extra=""):
        auth = user if password is None else f"{user}:{password}"
        url = f"postgresql://{auth}@/{DATABASE}?host={self.sock}&port={PORT}{extra}"
        return url if repo is None else f"{url}&repo={repo}"

    def psql(self, sql, user=SUPERUSER):
        """Runs SQL through psql; its output, one row a line."""
        out = subprocess.run(
            [os.path.join(self.bin, "psql"), "-X", "-At", "-v", "ON_ERROR_STOP=1",
             "-h", self.sock, "-p", str(PORT), "-U", user, "-d", DATABASE, "-c", sql],
            check=True,
            capture_output=True,
            text=True,
            timeout=60,
            env=_tool_env(),
        )
        return out.stdout.strip()

    def psql_session(self):
        """A psql process reading SQL from its standard input (text pipes for
        standard input and output), for a session that stays open."""
        return subprocess.Popen(
            [os.path.join(self.bin, "psql"), "-X", "-q", "-h", self.sock, "-p", str(PORT),
             "-U", SUPERUSER, "-d", DATABASE],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=_tool_env(),
        )

    def restart(self, mode="immediate"):
        """Stops the server (by default as a crash would) and starts it again."""
        self._server(["pg_ctl", "-D", self.data, "-l", self.log, "-m", mode, "-w", "restart"])

    def stop(self):
        if os.path.isdir(self.data):
            self._server(["pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop"], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


def main(argv):
    if len(argv) < 3 or argv[1] != "run" or argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    command = argv[3:]
    env = dict(os.environ)
    bin_dir = find_bin_dir()
    if bin_dir is None:
        env["TAVO_TEST_PG_SKIP"] = MISSING
        return subprocess.call(command, env=env)
    # The C++ tests check semantics, not durability across a crash of the
    # machine: they do without syncs.
    cluster = Cluster(bin_dir, fsync=False)
    try:
        cluster.start()
        env["TAVO_TEST_PG_URL"] = cluster.url()
        return subprocess.call(command, env=env)
    finally:
        cluster.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
