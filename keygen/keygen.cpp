// key_generator: creates the ECDSA key material that image_signer consumes,
// one key pair or a numbered set of 1 or 8 key pairs with the hash of their
// public keys hash table.

#include "keygen.h"

#include "exit.h"
#include "messages.h"

const QString KeyGenVersion = QStringLiteral(FST_VERSION_TEXT);
QString password;
QStringList passwordTable;
int numberPassword = 1;
int numberKeys = 1;
bool isKeyNumberCommand = false;
QString publicKeyPath;
QString privateKeyPath;
QString hashPath;
QString absolutePath;
QString NewPath;
QFileInfo InfoPath;
bool brainpoolP256t1 = false;
bool aes128 = false;
bool passwordOK = false;
bool true_command = false;
bool wrongParameterECC = false;
bool wrongParameterAES = false;
bool answerYes = false;
TokenKeys tokenKeys;
QStringList providers;
QString anchorHeaderPath;
QString logDir;
QString logKeyPath;

void exitKeyGen(int status)
{
    program::exit(status);
}

void ShowHelp()
{
    MessageOut("Available commands:\n\n", MSG_SUCCESS);
    static const char *const lines[] = {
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
        // Options that came after the lines above, whose text stays as it is.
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
    };
    for (const char *line : lines)
        MessageOut(QString::fromLatin1(line), MSG_PROMPT);
}
