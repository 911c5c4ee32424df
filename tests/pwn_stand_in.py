"""A stand-in for pwntools' tube, as much of it as the CTFd description's
snippet uses, with the same bytes on the wire (sendline adds one line
feed). Tests copy it beside the snippet as pwn.py."""
import socket


class remote:
    def __init__(self, host, port):
        self.connection = socket.create_connection((host, port), timeout=30)
        self.kept = b""

    def recvuntil(self, delimiter):
        while delimiter not in self.kept:
            chunk = self.connection.recv(4096)
            if not chunk:
                raise EOFError(self.kept)
            self.kept += chunk
        end = self.kept.index(delimiter) + len(delimiter)
        line, self.kept = self.kept[:end], self.kept[end:]
        return line

    def recvline(self):
        return self.recvuntil(b"\n")

    def send(self, data):
        self.connection.sendall(data)

    def sendline(self, data):
        self.connection.sendall(data + b"\n")

    def recvall(self):
        while True:
            chunk = self.connection.recv(4096)
            if not chunk:
                return self.kept
            self.kept += chunk
