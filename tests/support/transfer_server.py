#!/usr/bin/python3
"""File servers on 127.0.0.1 for the station's file-transfer tests.

  transfer_server.py http  --root DIR --log FILE [--cert PEM --key PEM]
  transfer_server.py ftp   --root DIR --log FILE --user NAME:PASSWORD [--user ...] [--rate BYTES]

Listens on a free port, prints "port N" on standard output once it
accepts, and serves until it is killed. HTTP serves the files of DIR (GET)
and stores uploads (PUT); with --cert and --key it speaks HTTPS. Hostile
paths: /stall accepts the request and then sends nothing; /slow/NAME sends
the file NAME at 2 bytes a second (/slow-unsized/NAME the same without
announcing its size); /redirect/NAME answers 302 (to /NAME)
with the file NAME as its body; /put-redirect answers a PUT with 302.
Every request line goes to the log as "GET /path?query". FTP (pyftpdlib)
serves DIR to the named users with every right (with --rate, sending
file data at BYTES a second); each login goes to the log as
"LOGIN name password" or "LOGIN FAILED name password".
"""
import argparse
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time


def log_line(path, text):
    with open(path, 'a', encoding='utf-8') as log:
        log.write(text + '\n')


def serve_http(args):
    root = os.path.abspath(args.root)

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=root, **kw)

        def log_message(self, *a):
            pass

        def parse_request(self):
            ok = super().parse_request()
            if ok:
                log_line(args.log, f'{self.command} {self.path}')
            return ok

        def send_body(self, status, name, rate=None, sized=True):
            path = os.path.normpath(os.path.join(root, name.split('?')[0]))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, 'rb') as source:
                body = source.read()
            self.send_response(status)
            if status == 302:
                self.send_header('Location', '/' + name)
            if sized:
                self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            if rate is None:
                self.wfile.write(body)
                return
            try:
                for at in range(0, len(body), rate):
                    self.wfile.write(body[at:at + rate])
                    self.wfile.flush()
                    time.sleep(1)
            except (BrokenPipeError, ConnectionResetError):
                pass

        def do_GET(self):
            if self.path.startswith('/stall'):
                time.sleep(3600)
                return
            if self.path.startswith('/slow/'):
                self.send_body(200, self.path[len('/slow/'):], rate=2)
                return
            if self.path.startswith('/slow-unsized/'):
                self.send_body(200, self.path[len('/slow-unsized/'):], rate=2, sized=False)
                return
            if self.path.startswith('/redirect/'):
                self.send_body(302, self.path[len('/redirect/'):])
                return
            super().do_GET()

        def do_PUT(self):
            if self.path.startswith('/put-redirect'):
                self.rfile.read(int(self.headers.get('Content-Length', '0')))
                self.send_response(302)
                self.send_header('Location', '/elsewhere')
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
            target = os.path.normpath(os.path.join(root, self.path.split('?')[0].lstrip('/')))
            if not target.startswith(root + os.sep):
                self.send_error(403)
                return
            os.makedirs(os.path.dirname(target), exist_ok=True)
            length = int(self.headers.get('Content-Length', '0'))
            with open(target, 'wb') as out:
                out.write(self.rfile.read(length))
            self.send_response(201)
            self.send_header('Content-Length', '0')
            self.end_headers()

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(('127.0.0.1', 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f'port {server.server_address[1]}', flush=True)
    server.serve_forever()


def serve_ftp(args):
    from pyftpdlib.authorizers import DummyAuthorizer, AuthenticationFailed
    from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
    from pyftpdlib.servers import FTPServer

    class Authorizer(DummyAuthorizer):
        def validate_authentication(self, username, password, handler):
            try:
                super().validate_authentication(username, password, handler)
            except AuthenticationFailed:
                log_line(args.log, f'LOGIN FAILED {username} {password}')
                raise
            log_line(args.log, f'LOGIN {username} {password}')

    authorizer = Authorizer()
    for user in args.user:
        name, password = user.split(':', 1)
        authorizer.add_user(name, password, os.path.abspath(args.root), perm='elradfmwMT')

    class Handler(FTPHandler):
        pass

    Handler.authorizer = authorizer
    Handler.passive_ports = None
    if args.rate:
        class SlowData(ThrottledDTPHandler):
            write_limit = args.rate

        Handler.dtp_handler = SlowData
    server = FTPServer(('127.0.0.1', 0), Handler)
    print(f'port {server.address[1]}', flush=True)
    server.serve_forever(timeout=0.5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('kind', choices=['http', 'ftp'])
    parser.add_argument('--root', required=True)
    parser.add_argument('--log', required=True)
    parser.add_argument('--cert')
    parser.add_argument('--key')
    parser.add_argument('--user', action='append', default=[])
    parser.add_argument('--rate', type=int, default=0)
    args = parser.parse_args()
    os.makedirs(args.root, exist_ok=True)
    # Ends with the test that started it, even when that test is killed.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    if args.kind == 'http':
        serve_http(args)
    else:
        serve_ftp(args)


if __name__ == '__main__':
    sys.exit(main())
