#!/usr/bin/env python3
"""Loopback stand-in for the Speechmatics real-time service with REAL recognition (CMU
PocketSphinx, as sphinx_whisper_server.py). Plain ws:// on 127.0.0.1; stdlib only.

One session per connection, checked strictly:
  opening request  GET <any path>, Upgrade: websocket, Authorization: Bearer <--key>
                   (401 without it or with another key)
  client -> server text StartRecognition (audio_format raw/pcm_f32le/16000,
                   transcription_config with language, enable_partials, max_delay[, model])
  server -> client RecognitionStarted
  client -> server binary messages of 16384 bytes (4096 f32le samples), the last one the
                   remainder; each is answered with AudioAdded
  client -> server text EndOfStream with last_seq_no = the number of audio messages
  server -> client AddPartialTranscript, AddTranscript per recognised sentence, EndOfTranscript
Anything else is answered with an Error message (type protocol_error or invalid_config).

usage: sphinx_speechmatics_server.py [--host 127.0.0.1] [--port 8090] --key KEY [--jsgf FILE]
"""
import base64, hashlib, json, os, socketserver, struct, sys, wave, io

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sphinx_stand_in import arguments, recognise, serve  # noqa: E402

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
START_KEYS = {"message", "audio_format", "transcription_config"}


class Closed(Exception):
    pass


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise Closed()
        out += chunk
    return out


def read_frame(sock):
    b0, b1 = recv_exact(sock, 2)
    op, masked, n = b0 & 0x0F, b1 & 0x80, b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", recv_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", recv_exact(sock, 8))[0]
    if not masked:
        raise ValueError("client frames must be masked")
    mask = recv_exact(sock, 4)
    data = bytes(c ^ mask[i % 4] for i, c in enumerate(recv_exact(sock, n)))
    return op, data


def send_frame(sock, op, data):
    n = len(data)
    head = bytes([0x80 | op])
    head += bytes([n]) if n < 126 else (bytes([126]) + struct.pack(">H", n) if n < 65536 else bytes([127]) + struct.pack(">Q", n))
    sock.sendall(head + data)


def send_json(sock, obj):
    send_frame(sock, 1, json.dumps(obj).encode())


def next_message(sock):
    """The next text or binary message; pings answered; None on close."""
    while True:
        op, data = read_frame(sock)
        if op == 8:
            return None
        if op == 9:
            send_frame(sock, 10, data)
        elif op in (1, 2):
            return op, data


def start_problem(msg):
    if set(msg) != START_KEYS or msg.get("message") != "StartRecognition":
        return "StartRecognition must hold exactly message, audio_format and transcription_config"
    if msg["audio_format"] != {"type": "raw", "encoding": "pcm_f32le", "sample_rate": 16000}:
        return "audio_format must be raw pcm_f32le at 16000"
    cfg = msg["transcription_config"]
    if not isinstance(cfg.get("language"), str) or cfg.get("enable_partials") is not False or cfg.get("max_delay") != 1.0:
        return "transcription_config needs language, enable_partials false and max_delay 1.0"
    if set(cfg) - {"language", "enable_partials", "max_delay", "model"}:
        return "unknown keys in transcription_config"
    return None


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                return
            head += chunk
        lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        if headers.get("authorization") != "Bearer " + self.server.key:
            sock.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        accept = base64.b64encode(hashlib.sha1(headers.get("sec-websocket-key", "").encode() + GUID).digest())
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        try:
            self.session(sock)
        except (Closed, ConnectionError, ValueError):
            pass

    def session(self, sock):
        def error(kind, reason):
            send_json(sock, {"message": "Error", "type": kind, "reason": reason})
        m = next_message(sock)
        if m is None:
            return
        if m[0] != 1:
            return error("protocol_error", "expected StartRecognition first")
        start = json.loads(m[1])
        problem = start_problem(start)
        if problem:
            return error("invalid_config" if "config" in problem else "protocol_error", problem)
        send_json(sock, {"message": "RecognitionStarted", "id": "stand-in"})
        audio, count, sizes = b"", 0, []
        while True:
            m = next_message(sock)
            if m is None:
                return
            op, data = m
            if op == 2:
                if len(data) > 16384 or len(data) % 4:
                    return error("protocol_error", "audio messages hold at most 4096 whole f32 samples")
                audio += data
                count += 1
                sizes.append(len(data))
                send_json(sock, {"message": "AudioAdded", "seq_no": count})
                continue
            end = json.loads(data)
            if end != {"message": "EndOfStream", "last_seq_no": count}:
                return error("protocol_error", "expected EndOfStream with last_seq_no %d" % count)
            if any(n != 16384 for n in sizes[:-1]):
                return error("protocol_error", "every audio message but the last must hold 4096 samples")
            break
        samples = struct.unpack("<%df" % (len(audio) // 4), audio)
        pcm = io.BytesIO()
        with wave.open(pcm, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(struct.pack("<%dh" % len(samples), *(int(max(-1.0, min(1.0, s)) * 32767) for s in samples)))
        text = recognise(pcm.getvalue(), self.server.jsgf) if samples else ""
        send_json(sock, {"message": "AddPartialTranscript", "metadata": {"transcript": text[:10]}})
        send_json(sock, {"message": "AddTranscript", "metadata": {"transcript": text, "start_time": 0.0}})
        send_json(sock, {"message": "EndOfTranscript"})
        next_message(sock)  # the client's close


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    ap = arguments(8090)
    ap.add_argument("--key", required=True)
    a = ap.parse_args()
    srv = Server((a.host, a.port), Handler)
    srv.key, srv.jsgf = a.key, a.jsgf
    serve(srv, "ws://%s:%d" % (a.host, a.port))


if __name__ == "__main__":
    main()
