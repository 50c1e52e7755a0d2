"""The transcription server as a child process on an ephemeral loopback port, shared by the load benches."""
import json
import os
import subprocess


class ServeProcess:
    def __init__(self, binary, env=None, stderr=subprocess.DEVNULL):
        e = dict(os.environ)
        e.setdefault("DIVIDAVIDO_LOG", "error")
        e.update(env or {})
        self.proc = subprocess.Popen([binary, "serve", "--port", "0"], stdout=subprocess.PIPE, stderr=stderr, env=e)
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
