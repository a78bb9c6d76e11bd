"""Expected output of key_generator and independent checks of its key files."""
import os
import stat
from pathlib import Path

from conftest import msg, openssl, public_xy_from_pem, curve_of_pem, sha256, table_entry

RULE = "    \x1b[01m  " + "-" * 67 + "\n"
BANNER = (msg("title", RULE)
          + msg("title", " " * 22 + "Velkor Key Generator v2.10.0" + " " * 30 + "\n")
          + msg("title", RULE + "\n"))

HELP_LINES = [
    "--help        -h   -?       : Show help\n",
    "--version          -v       : Display this program version\n",
    "--password         -pwd     : Password of the private keys <Mondatory>\n",
    "                              Note: you must include 8 passwords when you would like to generate 8 keypairs\n",
    "                              Syntax 1: -pwd <Password>\n",
    "                              Syntax 2: -pwd <Password1> <Password2> <Password3> <Password4>\n",
    "                                             <Password5> <Password6> <Password7> <Password8>\n",
    "--private-key      -prvk    : Private key file path\n"
    "                              Syntax: -prvk <privateKey_file_path.pem>\n",
    "--public-key       -pubk    : Public key file path\n"
    "                              Syntax: -pubk <publicKey_file_path.pem>\n",
    "--public-key-hash  -hash    : Hash image file path\n"
    "                              Syntax: -hash <hash_file_path.bin>\n",
    "--absolute-path    -abs     : Absolute path for output files\n"
    "                              Syntax: -abs <folder_path>\n",
    "--prvkey-enc       -pe      : Encrypting private key algorithm\n"
    "                              Syntax: -pe aes128\n"
    "                              Syntax: -pe aes256 <Default>\n",
    "--ecc-algo         -ecc     : ECC algorithm for keys generation:\n"
    "                              1. prime256v1   2. brainpoolP256t1\n"
    "                              Syntax: -ecc 1 <Default>\n"
    "                              Syntax: -ecc 2\n\n",
    "--number-key       -n       : Generate number of key pairs {1 or 8}\n"
    "                              with Hash of table of Hash of (algo + publicKey) file\n"
    "                              Syntax: -n <number>\n",
    # Options added later, after the lines above.
    "--yes              -y       : Answer yes to the question whether to create a missing output folder\n",
    "--json                      : Print one JSON object on standard output, the text on standard error;\n"
    "                              a question is refused unless -y answers it\n",
    "--module           -m       : PKCS#11 module library: the key pairs are made inside its token, no\n"
    "                              private key file is written and -pwd is the token's user PIN\n"
    "                              (asked without echo on a terminal when -pwd is not given)\n"
    "                              Syntax: -m <module_library.so>\n"
    "                              or a pkcs11: URI (RFC 7512) naming the token and its module; its\n"
    "                              pin-source=file:<path> gives the PIN\n"
    "                              Syntax: -m \"pkcs11:token=<label>?module-path=<module_library.so>\"\n",
    "--slot-index       -si      : Index of the token's slot in the module's slot list <Default: 0>\n"
    "                              Syntax: -si <index>\n",
    "--key-index        -ki      : Key indexes of the token key pairs, the source of their CKA_ID\n"
    "                              Syntax: -ki <index> or -ki <index0> ... <index7> <Default: 0 .. 7>\n",
    "--label                     : Label prefix of the token key pairs, followed by the two-digit\n"
    "                              position in the set: key00 ... key07\n"
    "                              Syntax: --label <prefix> <Default: key>\n",
    "--provider                  : Make the private keys inside this OpenSSL provider (tpm2: in the TPM),\n"
    "                              written as its PEM (TSS2 PRIVATE KEY); P-256 only, no -pwd or -pe\n"
    "                              Syntax: --provider tpm2\n",
    "--anchor-header             : Also write the trust anchor as a C header: NAME[32] (bytes in file order)\n"
    "                              and NAME_WORDS[8] (words read little-endian), NAME from the file name\n"
    "                              Syntax: --anchor-header <anchor_name.h>\n",
    "--log                       : Record the key set (its public key hashes and anchor) in a signing log\n"
    "                              Syntax: --log <Log_Folder>\n",
    "--log-key                   : The signing log's private key, if not <Log_Folder>/log.key\n"
    "                              Syntax: --log-key <File_Path>\n",
]
HELP = msg("success", "Available commands:\n\n") + "".join(msg("prompt", line) for line in HELP_LINES)

# Eight distinct passwords of a key set; none is a substring of any program text.
PASSWORDS = [f"Kq{i}w-secret-{i * 7919}" for i in range(8)]


def key_files_block(public, private, hash_path):
    """The three labelled path lines printed after a generated key pair."""
    return (msg("info", "+ public key:      ") + msg("info", f"{public}\n")
            + msg("info", "+ private key:     ") + msg("info", f"{private}\n")
            + msg("info", "+ public hash key: ") + msg("info", f"{hash_path}\n"))


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def pkcs8_cipher(private_pem):
    """Name of the cipher of an encrypted PKCS#8 PEM, as openssl asn1parse shows it."""
    text = openssl("asn1parse", "-in", private_pem).stdout.decode()
    names = [line.split(":")[-1].strip() for line in text.splitlines() if "prim: OBJECT" in line]
    ciphers = [n for n in names if n.startswith("aes-")]
    assert len(ciphers) == 1, text
    return ciphers[0]


def check_key_pair(private, public, hash_file, password, curve):
    """Checks one key pair with the openssl command line and hashlib only.

    Returns X || Y of the public key.
    """
    private, public, hash_file = Path(private), Path(public), Path(hash_file)
    assert private.read_text().startswith("-----BEGIN ENCRYPTED PRIVATE KEY-----\n")
    # The private key opens with its password and no other, and passes openssl's key check.
    openssl("pkey", "-in", private, "-passin", "pass:" + password, "-noout", "-check")
    assert openssl("pkey", "-in", private, "-passin", "pass:not-" + password, "-noout",
                   check=False).returncode != 0
    # Its public half is the public key file.
    derived = openssl("pkey", "-in", private, "-passin", "pass:" + password, "-pubout",
                      "-outform", "DER").stdout
    written = openssl("pkey", "-pubin", "-in", public, "-outform", "DER").stdout
    assert derived == written
    assert curve_of_pem(public) == curve
    xy = public_xy_from_pem(public)
    assert hash_file.read_bytes() == sha256(xy)
    assert mode(private) == 0o400
    assert mode(public) == 0o444
    assert mode(hash_file) == 0o444
    return xy


def expected_table_hash(algorithm, xys):
    return sha256(b"".join(table_entry(algorithm, xy) for xy in xys))


def all_files(*roots):
    """Every file below the given folders, relative names."""
    found = []
    for root in roots:
        for dirpath, _, files in os.walk(root):
            found += [os.path.relpath(os.path.join(dirpath, f), root) for f in files]
    return sorted(found)
