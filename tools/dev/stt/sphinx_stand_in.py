"""What the PocketSphinx-backed stand-ins share: recognition of any audio that sox reads (converted
to 16 kHz mono; the stock en-us language model, or a JSGF grammar that makes known test sentences
exact), the command line's common options and the serving loop. Stdlib only.
"""
import argparse, os, subprocess, tempfile

MODEL = "/usr/share/pocketsphinx/model/en-us"


def recognise(audio: bytes, jsgf=None) -> str:
    with tempfile.TemporaryDirectory() as d:
        src, wav = os.path.join(d, "in.audio"), os.path.join(d, "in16k.wav")
        open(src, "wb").write(audio)
        # Half a second of silence on each side: PocketSphinx's own voice detector hears nothing in
        # a clip whose speech starts or ends at its edge, where Whisper hears it all (the live
        # pipeline cuts utterances close to the speech, where the cut falls depends on timing).
        subprocess.run(["sox", src, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", wav,
                        "pad", "0.5", "0.5"], check=True, capture_output=True)
        cmd = ["pocketsphinx_continuous", "-hmm", MODEL + "/en-us", "-dict", MODEL + "/cmudict-en-us.dict",
               "-infile", wav, "-logfn", "/dev/null"]
        cmd += ["-jsgf", jsgf] if jsgf else ["-lm", MODEL + "/en-us.lm.bin"]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        return " ".join(line.strip() for line in out.splitlines() if line.strip())


def arguments(default_port):
    """A parser with --host, --port and --jsgf; the stand-in adds its own options."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=default_port)
    ap.add_argument("--jsgf")
    return ap


def serve(srv, url):
    """Announces the address (tests wait for this line) and serves until interrupted."""
    print("listening on " + url, flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
