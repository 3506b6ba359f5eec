"""Starting Pelmor and the peers it is measured against, all on 127.0.0.1.

The work folder holds share/ (served by Pelmor, nginx and http.server alike),
dav/ (nginx's PUT target), busboy/ (the busboy receiver's target), home/ and
nginx/ (their configuration) and logs/.
"""
import os
import shutil
import sys

import procs

HERE = os.path.dirname(os.path.abspath(__file__))


class Server:
    def __init__(self, name, port, proc):
        self.name = name
        self.port = port
        self.proc = proc

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def pids(self):
        return procs.tree(self.proc.pid)


PELMOR_CONFIG = """server:
    port: {port}
    listen_addr: 127.0.0.1
    lan_only: true
transfer:
    max_file_size: 10737418240
    max_concurrent: 3
    conflict_policy: overwrite
security:
    password: "{password}"
    allow_remote_upload: false
features:
    enable_delete: false
    auto_shutdown: false
    shutdown_minutes: 30
storage:
    default: local
    backends:
        - name: local
          type: local
          root_path: {share}
"""


def start_pelmor(started, work, binary, port, password=""):
    """Pelmor with its request log (standard output) written to a file."""
    name = "pelmor-pw" if password else "pelmor"
    home = os.path.join(work, "home", name)
    os.makedirs(home, exist_ok=True)
    config = os.path.join(home, "config.yaml")
    with open(config, "w") as f:
        f.write(PELMOR_CONFIG.format(port=port, password=password, share=os.path.join(work, "share")))
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb"}
    p = started.start([binary, "-c", config], os.path.join(work, "logs", name + ".log"), env=env)
    procs.wait_port(port, p)
    return Server(name, port, p)


NGINX_CONFIG = """{user}
worker_processes auto;
pid {prefix}/nginx.pid;
daemon off;
events {{ worker_connections 2048; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log {logs}/nginx-access.log;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 10000000;
    client_max_body_size 0;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {share};
        location / {{
            autoindex on;
            autoindex_format json;
        }}
        location /dav/ {{
            alias {dav}/;
            dav_methods PUT;
            create_full_put_path on;
        }}
    }}
}}
"""


def start_nginx(started, work, port):
    """nginx from Debian: sendfile, JSON autoindex, and WebDAV PUT under /dav/."""
    prefix = os.path.join(work, "nginx")
    os.makedirs(prefix, exist_ok=True)
    logs = os.path.join(work, "logs")
    # As root, the workers would otherwise switch to a user that cannot write
    # the upload folder.
    user = "user root root;" if os.geteuid() == 0 else ""
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONFIG.format(user=user, prefix=prefix, logs=logs, port=port,
                                    share=os.path.join(work, "share"), dav=os.path.join(work, "dav")))
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    p = started.start([nginx, "-p", prefix, "-e", os.path.join(logs, "nginx-error.log"), "-c", conf],
                      os.path.join(logs, "nginx.log"))
    procs.wait_port(port, p)
    return Server("nginx", port, p)


def start_python(started, work, port):
    """Python's http.server on the shared folder (its request log goes to a file)."""
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    p = started.start([python, "-m", "http.server", "--bind", "127.0.0.1",
                       "--directory", os.path.join(work, "share"), str(port)],
                      os.path.join(work, "logs", "http.server.log"))
    procs.wait_port(port, p)
    return Server("http.server", port, p)


def start_busboy(started, work, port):
    """The node multipart receiver on busboy; it writes into busboy/."""
    p = started.start(["node", os.path.join(HERE, "busboy", "receiver.js"), str(port), os.path.join(work, "busboy")],
                      os.path.join(work, "logs", "busboy.log"))
    procs.wait_port(port, p)
    return Server("busboy", port, p)
