#!/usr/bin/env python3
"""Makes fresh deployment values for one build tree: an Ed25519 key pair, a Fernet key and a
service code. Prints them as KEY=VALUE lines; the caller decides where they are kept."""
import base64
import os
import secrets
import string

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

private = Ed25519PrivateKey.generate()
seed = private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())
public = private.public_key().public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw)
alphabet = string.ascii_letters + string.digits + "!#%()*+,-.:;<=>?@[]^_{|}~"
print("SIGNING_KEY=" + seed.hex())
print("SIGNATURE_PUBLIC_KEY=" + public.hex())
print("CRYPTO_KEY=" + base64.urlsafe_b64encode(os.urandom(32)).decode("ascii"))
print("SERVICE_CODE=" + "".join(secrets.choice(alphabet) for _ in range(18)))
