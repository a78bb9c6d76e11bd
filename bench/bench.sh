#!/bin/bash
# Time and peak memory of image_signer and image_verifier against the payload
# size, and the 64 MiB ratios against the OpenSSL command line floors, in one
# interleaved run. Usage: bash bench/bench.sh [build dir] [rounds]
set -euo pipefail
bin=$(cd "${1:-build}/bin" && pwd)
rounds=${2:-5}
work=$(mktemp -d /var/tmp/fst-bench.XXXXXX)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work"

"$bin/key_generator" -abs keys -pwd pw000000 pw111111 pw222222 pw333333 pw444444 pw555555 pw666666 pw777777 \
  -n 8 >/dev/null
head -c 16 /dev/urandom >oem.bin
keys=(keys/publicKey0{0..7}.pem)

# Seconds and peak RSS (MiB) of one command.
measure() {
  /usr/bin/time -f '%e %M' -o t.txt "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  awk '{printf "%.3f %.1f", $1, $2 / 1024}' t.txt
}
sign_v1=("$bin/image_signer" -pubk keys/publicKey00.pem -prvk keys/privateKey00.pem -pwd pw000000
  -t ssbl -la 0x100 -ep 0x100 -iv 1 -s)
resign_v1=("$bin/image_signer" -pubk keys/publicKey01.pem -prvk keys/privateKey01.pem -pwd pw111111 -s)
sign_fsbl=("$bin/image_signer" -pubk "${keys[@]}" -prvk keys/privateKey00.pem -pwd pw000000
  -t fsbl -la 0x100 -ep 0x100 -iv 1 -of 3 -encdc 7 -enck oem.bin -s)

printf '%-9s %-20s %-20s %-20s %-20s\n' size "sign v1 (s, MiB)" "re-sign (s, MiB)" "FSBL (s, MiB)" "verify (s, MiB)"
for mib in 1 64 256 1024; do
  head -c $((mib << 20)) /dev/urandom >p.bin
  a=$(measure "${sign_v1[@]}" -bin p.bin -o s.bin)
  b=$(measure "${resign_v1[@]}" -bin s.bin -o r.bin)
  c=$(measure "${sign_fsbl[@]}" -bin p.bin -o f.bin)
  d=$(measure "$bin/image_verifier" -in s.bin)
  printf '%-9s %-20s %-20s %-20s %-20s\n' "${mib}MiB" "$a" "$b" "$c" "$d"
  rm -f s.bin r.bin f.bin
done

# 64 MiB ratios, interleaved so that the machine's drift hits every command.
head -c $((64 << 20)) /dev/urandom >p.bin
openssl pkey -in keys/privateKey00.pem -passin pass:pw000000 -out plain.pem
"${sign_v1[@]}" -bin p.bin -o s.bin >/dev/null
tail -c +73 s.bin >region.bin
openssl dgst -sha256 -sign plain.pem -out region.sig region.bin
openssl pkey -in plain.pem -pubout -out pub.pem
now() { date +%s.%N; }
declare -A total
for ((i = 0; i < rounds; i++)); do
  t=$(now); "${sign_v1[@]}" -bin p.bin -o o.bin >/dev/null; total[sign]=$(echo "${total[sign]:-0} + $(now) - $t" | bc)
  t=$(now); openssl dgst -sha256 -sign plain.pem -out x.sig p.bin; cp p.bin c.bin; sync c.bin
  total[durable]=$(echo "${total[durable]:-0} + $(now) - $t" | bc); rm -f c.bin
  t=$(now); openssl dgst -sha256 -sign plain.pem -out x.sig p.bin; cp p.bin c.bin
  total[plain]=$(echo "${total[plain]:-0} + $(now) - $t" | bc); rm -f c.bin
  t=$(now); "$bin/image_verifier" -in s.bin >/dev/null; total[verify]=$(echo "${total[verify]:-0} + $(now) - $t" | bc)
  t=$(now); openssl dgst -sha256 -verify pub.pem -signature region.sig region.bin >/dev/null
  total[dverify]=$(echo "${total[dverify]:-0} + $(now) - $t" | bc)
  rm -f o.bin
done
ratio() { echo "scale=3; ${total[$1]} / ${total[$2]}" | bc; }
echo
echo "64 MiB, $rounds interleaved rounds:"
echo "  signing / durable floor (openssl dgst -sign + cp + sync): $(ratio sign durable)"
echo "  signing / plain floor (openssl dgst -sign + cp):          $(ratio sign plain)"
echo "  image_verifier / openssl dgst -verify:                    $(ratio verify dverify)"
