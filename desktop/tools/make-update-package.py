#!/usr/bin/env python3
"""Builds and signs an update package of the desktop program.

The package is a gzip-compressed tar whose top level holds manifest.json
({"name": "quillon", "version": ..., "program": "quillon"}) and every file of the program folder,
which must hold only regular files and folders (a link is refused: the updater installs none).
Beside it goes its minisign signature (PACKAGE.minisig), made with libsodium; its trusted
comment carries the version ("version:1.0.25"), which the updater checks. With --feed, the feed
JSON that offers the package is written too.

The secret key file is JSON: {"keyId": "<16 hex digits>", "secretKey": "<Base64 of libsodium's
64-byte Ed25519 secret key>"}. The maker's real key stays outside the repository; the test key
in desktop/testdata/update-key is for tests only. --new-key writes a fresh pair and exits.

  make-update-package.py --version 1.0.25 --program-dir DIR --key KEY --out quillon-1.0.25.tar.gz
                         [--legacy] [--feed feed.json --url ADDRESS] [--notes TEXT]
  make-update-package.py --new-key DIR
"""
import argparse
import base64
import ctypes
import ctypes.util
import io
import json
import os
import struct
import sys
import tarfile
import time


def sodium():
    try:
        lib = ctypes.CDLL("libsodium.so.23")
    except OSError:
        lib = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.dylib")
    if lib.sodium_init() < 0:
        sys.exit("libsodium cannot start")
    return lib


def sign(lib, sk, message):
    sig = ctypes.create_string_buffer(64)
    lib.crypto_sign_detached(sig, None, message, ctypes.c_ulonglong(len(message)), sk)
    return sig.raw


def blake2b_512(lib, data):
    out = ctypes.create_string_buffer(64)
    lib.crypto_generichash(out, ctypes.c_size_t(64), data, ctypes.c_ulonglong(len(data)), None, ctypes.c_size_t(0))
    return out.raw


def new_key(lib, folder):
    pk = ctypes.create_string_buffer(32)
    sk = ctypes.create_string_buffer(64)
    lib.crypto_sign_keypair(pk, sk)
    key_id = os.urandom(8)
    id_hex = "%016X" % struct.unpack("<Q", key_id)[0]
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "key.pub"), "w") as f:
        f.write("untrusted comment: minisign public key %s\n" % id_hex)
        f.write(base64.b64encode(b"Ed" + key_id + pk.raw).decode() + "\n")
    with open(os.path.join(folder, "key.secret.json"), "w") as f:
        json.dump({"keyId": id_hex, "secretKey": base64.b64encode(sk.raw).decode()}, f, indent=2)
        f.write("\n")


def minisig(lib, key, data, name, version, legacy):
    sk = base64.b64decode(key["secretKey"])
    key_id = struct.pack("<Q", int(key["keyId"], 16))
    if legacy:
        alg, signed = b"Ed", data
    else:
        alg, signed = b"ED", blake2b_512(lib, data)
    sig = sign(lib, sk, signed)
    trusted = "timestamp:%d\tfile:%s\tversion:%s" % (int(time.time()), name, version)
    if not legacy:
        trusted += "\thashed"
    global_sig = sign(lib, sk, sig + trusted.encode())
    return (
        "untrusted comment: signature from the quillon update key\n"
        + base64.b64encode(alg + key_id + sig).decode() + "\n"
        + "trusted comment: " + trusted + "\n"
        + base64.b64encode(global_sig).decode() + "\n"
    )


def check_members(program_dir):
    """Refuses a program folder holding anything but regular files and folders: the updater
    installs no package with links (nor devices or pipes) in it."""
    for top, dirs, files in os.walk(program_dir):
        for name in dirs + files:
            path = os.path.join(top, name)
            if os.path.islink(path):
                sys.exit("%s is a link: an update package holds only files and folders" % path)
            if not (os.path.isdir(path) or os.path.isfile(path)):
                sys.exit("%s is not a file or a folder: an update package holds only files and folders" % path)


def build(program_dir, version, program, level):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=level) as tar:
        manifest = json.dumps({"name": "quillon", "version": version, "program": program}).encode()
        info = tarfile.TarInfo("manifest.json")
        info.size, info.mode, info.mtime = len(manifest), 0o644, int(time.time())
        tar.addfile(info, io.BytesIO(manifest))
        for entry in sorted(os.listdir(program_dir)):
            if entry == "manifest.json":
                continue
            tar.add(os.path.join(program_dir, entry), arcname=entry)
    return buf.getvalue()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--new-key")
    ap.add_argument("--version")
    ap.add_argument("--program-dir")
    ap.add_argument("--program", default="quillon")
    ap.add_argument("--key")
    ap.add_argument("--out")
    ap.add_argument("--legacy", action="store_true", help="sign the file itself (Ed) instead of its hash (ED)")
    ap.add_argument("--feed")
    ap.add_argument("--url")
    ap.add_argument("--notes", default="")
    ap.add_argument("--level", type=int, default=9, help="gzip level")
    a = ap.parse_args()
    lib = sodium()
    if a.new_key:
        new_key(lib, a.new_key)
        return
    for need in ("version", "program_dir", "key", "out"):
        if not getattr(a, need):
            ap.error("--%s is needed" % need.replace("_", "-"))
    with open(a.key) as f:
        key = json.load(f)
    check_members(a.program_dir)
    data = build(a.program_dir, a.version, a.program, a.level)
    with open(a.out, "wb") as f:
        f.write(data)
    signature = minisig(lib, key, data, os.path.basename(a.out), a.version, a.legacy)
    with open(a.out + ".minisig", "w") as f:
        f.write(signature)
    if a.feed:
        with open(a.feed, "w") as f:
            json.dump({"version": a.version, "notes": a.notes, "url": a.url or os.path.basename(a.out),
                       "signature": signature}, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
