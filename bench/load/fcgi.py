"""A FastCGI client, enough to send one GET request straight to a php-cgi worker: the
benchmarks measure one worker under valgrind this way, and the soak asks every worker
directly whether it still answers."""
import socket
import struct

FCGI_BEGIN_REQUEST, FCGI_END_REQUEST, FCGI_PARAMS, FCGI_STDIN, FCGI_STDOUT, FCGI_STDERR = \
    1, 3, 4, 5, 6, 7


def _record(kind, content, request_id=1):
    return struct.pack('>BBHHBB', 1, kind, request_id, len(content), 0, 0) + content


def _pair(name, value):
    out = b''
    for s in (name, value):
        n = len(s)
        out += struct.pack('>B', n) if n < 128 else struct.pack('>I', n | 0x80000000)
    return out + name + value


def _recv_exact(sock, n):
    data = b''
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError('worker closed the connection')
        data += chunk
    return data


def request(port, script, query='', timeout=30.0, host='127.0.0.1', uri=None, extra=None):
    """GET `script` (an absolute file name) from the worker at host:port. Returns
    (headers, body, stderr) as bytes; raises on a broken connection or a time-out.
    `extra` adds FastCGI parameters or replaces ours (HTTP_HOST, REQUEST_URI, ...)."""
    params = {
        'GATEWAY_INTERFACE': 'CGI/1.1', 'REQUEST_METHOD': 'GET',
        'SCRIPT_FILENAME': script, 'SCRIPT_NAME': uri or script,
        'REQUEST_URI': (uri or script) + ('?' + query if query else ''),
        'QUERY_STRING': query, 'SERVER_SOFTWARE': 'qb-fcgi', 'SERVER_NAME': 'localhost',
        'SERVER_PROTOCOL': 'HTTP/1.1', 'SERVER_ADDR': host, 'SERVER_PORT': '80',
        'REMOTE_ADDR': '127.0.0.1', 'REMOTE_PORT': '1', 'REDIRECT_STATUS': '200',
        'DOCUMENT_ROOT': '/', 'CONTENT_LENGTH': '0',
    }
    params.update(extra or {})
    body = b''.join(_pair(k.encode(), v.encode()) for k, v in params.items())
    msg = (_record(FCGI_BEGIN_REQUEST, struct.pack('>HB5x', 1, 0)) +
           _record(FCGI_PARAMS, body) + _record(FCGI_PARAMS, b'') + _record(FCGI_STDIN, b''))
    with socket.create_connection((host, port), timeout=timeout) as sock:
        sock.sendall(msg)
        out, err = b'', b''
        while True:
            head = _recv_exact(sock, 8)
            _, kind, _, length, padding, _ = struct.unpack('>BBHHBB', head)
            content = _recv_exact(sock, length + padding)[:length]
            if kind == FCGI_STDOUT:
                out += content
            elif kind == FCGI_STDERR:
                err += content
            elif kind == FCGI_END_REQUEST:
                break
    headers, _, page = out.partition(b'\r\n\r\n')
    return headers, page, err
