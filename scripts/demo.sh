#!/usr/bin/env bash
# Installs what is missing, builds, then runs the main job: generates a set of
# eight key pairs into demo/keys, signs a sample boot binary with it (header
# version 1 with one key, header version 2 with all eight keys, and an FSBL-
# encrypted version 2 image), dumps a header, verifies an image and builds a
# small release of two images from a manifest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bin=$PWD/${BUILD_DIR:-build}/bin
out=demo
rm -rf "$out"
mkdir -p "$out"

passwords=(demo-pass-0 demo-pass-1 demo-pass-2 demo-pass-3 demo-pass-4 demo-pass-5 demo-pass-6 demo-pass-7)

echo "== key set"
"$bin/key_generator" -abs "$out/keys" -pwd "${passwords[@]}" -n 8 </dev/null
ls -l "$out/keys"

echo "== sample binary"
head -c 4000 /dev/urandom >"$out/sample.bin"
head -c 16 /dev/urandom >"$out/oem_secret.bin"
ls -l "$out/sample.bin"

pub=()
for i in 0 1 2 3 4 5 6 7; do pub+=("$out/keys/publicKey0$i.pem"); done

echo "== header version 1, key 0"
"$bin/image_signer" -bin "$out/sample.bin" -pubk "${pub[0]}" -prvk "$out/keys/privateKey00.pem" \
  -pwd "${passwords[0]}" -t ssbl -la 0xC0000000 -ep 0xC0000100 -iv 1 -o "$out/sample_v1.bin" -s </dev/null

echo "== header version 2, eight keys, signed with key 3"
"$bin/image_signer" -bin "$out/sample.bin" -pubk "${pub[@]}" -prvk "$out/keys/privateKey03.pem" \
  -pwd "${passwords[3]}" -t ssbl -la 0xC0000000 -ep 0xC0000100 -iv 1 -of 1 -o "$out/sample_v2.bin" -s </dev/null

echo "== header version 2 with FSBL encryption"
"$bin/image_signer" -bin "$out/sample.bin" -pubk "${pub[@]}" -prvk "$out/keys/privateKey00.pem" \
  -pwd "${passwords[0]}" -t fsbl -la 0x2FFC2400 -ep 0x2FFC2400 -iv 1 -of 3 \
  -encdc 0x12345678 -enck "$out/oem_secret.bin" -o "$out/sample_fsbl.bin" -s </dev/null

echo "== dump of the version 2 image"
"$bin/image_signer" -dump "$out/sample_v2.bin"

if [ -x "$bin/image_verifier" ]; then
  echo "== verification against the key set's table hash"
  "$bin/image_verifier" -in "$out/sample_v2.bin" -hash "$out/keys/publicKeysHashHashes.bin"
fi

if [ -x "$bin/image_release" ]; then
  echo "== a release of two images from one manifest, all or nothing"
  mkdir -p "$out/release"
  {
    echo 'output_dir = "release"'
    echo '[keyset.rom]'
    printf 'public_key = ['; for i in 0 1 2 3 4 5 6 7; do printf '"keys/publicKey0%s.pem"%s' $i "$([ $i = 7 ] || echo ', ')"; done; echo ']'
    echo 'private_key = "keys/privateKey05.pem"'
    echo 'password_env = "DEMO_ROM_PASSWORD"'
    for name in ssbl copro; do
      echo '[[image]]'
      echo "name = \"$name\""
      echo 'input = "sample.bin"'
      echo "output = \"${name}_Signed.bin\""
      echo "type = \"$name\""
      echo 'load_address = 0xC0000000'
      echo 'entry_point = 0xC0000100'
      echo 'image_version = 1'
    done
  } >"$out/release.toml"
  DEMO_ROM_PASSWORD=${passwords[5]} "$bin/image_release" -f "$out/release.toml" </dev/null
fi

echo
ls -l "$out"
