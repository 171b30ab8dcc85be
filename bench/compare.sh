#!/usr/bin/env bash
# End-to-end speed of varnix and ostrel against the openssl command on the same file and the
# same work, timed interleaved and repeated (medians), with byte checks and peak memory.
#
# usage: bench/compare.sh [-s MiB] [-r repeats] [-k 128|192|256] [-b build-dir] [-a aes_bench]
#                         [--no-portable] [--rss]
#   -s  size of the test file in MiB (default 256); it lives on /dev/shm when that is writable
#   -r  repetitions of every timed command (default 5, at least 5); medians are reported
#   -k  varnix key size in bits (default 256); ostrel is always AES-256
#   -b  build directory holding varnix/varnix and ostrel/ostrel (default build/release);
#       VARNIX=... and OSTREL=... name the programs directly
#   -a  an aes_bench program (bench preset): also compares the portable path's AES-256 bulk speed
#       with `openssl speed` on OpenSSL's software path, without any file work
#   --no-portable  skip the portable path against OpenSSL's software path (the slow part)
#   --rss          peak memory of both tools at 1 MiB and at 1 GiB instead of the timings
# A tool that is missing is skipped with a message.
set -euo pipefail
export LC_ALL=C

size_mib=256
repeats=5
key_bits=256
build_dir=build/release
aes_bench=""
portable=1
rss_only=0
while [ $# -gt 0 ]; do
  case $1 in
    -s) size_mib=$2; shift 2 ;;
    -r) repeats=$2; shift 2 ;;
    -k) key_bits=$2; shift 2 ;;
    -b) build_dir=$2; shift 2 ;;
    -a) aes_bench=$2; shift 2 ;;
    --no-portable) portable=0; shift ;;
    --rss) rss_only=1; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
case $key_bits in 128|192|256) ;; *) echo "compare.sh: -k takes 128, 192 or 256" >&2; exit 2 ;; esac
if [ "$repeats" -lt 5 ]; then
  echo "compare.sh: using 5 repetitions, the fewest that give a meaningful median" >&2
  repeats=5
fi

varnix=${VARNIX:-$build_dir/varnix/varnix}
ostrel=${OSTREL:-$build_dir/ostrel/ostrel}
have_varnix=1
have_ostrel=1
[ -x "$varnix" ] || { echo "varnix not found at $varnix: its rows are skipped"; have_varnix=0; }
[ -x "$ostrel" ] || { echo "ostrel not found at $ostrel: its rows are skipped"; have_ostrel=0; }
command -v openssl >/dev/null || { echo "compare.sh: the openssl command is needed" >&2; exit 1; }
time_bin=""
[ -x /usr/bin/time ] && time_bin=/usr/bin/time
[ -n "$time_bin" ] || echo "no /usr/bin/time: peak memory is not measured"

# OpenSSL's own switch for its software path: clears the AES-NI and SSSE3 capability bits.
openssl_software="~0x200000200000000"

if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  work=$(mktemp -d /dev/shm/compare.XXXXXX)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/compare.XXXXXX")
  echo "no writable /dev/shm: the files live in $work, and the disk's speed is part of each run"
fi
trap 'rm -rf "$work"' EXIT

# ---- helpers ----

# make_file NAME MIB: random bytes.
make_file() {
  head -c $(($2 * 1024 * 1024)) /dev/urandom >"$1"
}

# hex_of TEXT: the bytes of TEXT as hexadecimal digits.
hex_of() {
  printf %s "$1" | od -An -v -tx1 | tr -d ' \n'
}

# run_timed LABEL COMMAND...: runs COMMAND once, appends its wall time (s) to LABEL.t and its
# peak resident memory (KiB) to LABEL.rss. Any failure of COMMAND ends the script.
run_timed() {
  local label=$1
  shift
  local t0 t1
  t0=$EPOCHREALTIME
  if [ -n "$time_bin" ]; then
    "$time_bin" -f %M -o "$work/rss.out" "$@" >"$work/cmd.out" 2>&1 || {
      echo "failed: $*" >&2; cat "$work/cmd.out" >&2; exit 1; }
  else
    "$@" >"$work/cmd.out" 2>&1 || { echo "failed: $*" >&2; cat "$work/cmd.out" >&2; exit 1; }
  fi
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >>"$work/$label.t"
  if [ -n "$time_bin" ]; then tail -n 1 "$work/rss.out" >>"$work/$label.rss"; fi
}

median() {
  sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

peak() {
  if [ -s "$1" ]; then sort -n "$1" | tail -n 1; else echo "n/a"; fi
}

# same FILE_A FILE_B WHAT [SKIP_A]: byte check; a difference ends the script.
same() {
  if cmp -s -i "${4:-0}:0" "$1" "$2"; then
    return 0
  fi
  echo "MISMATCH: $3 ($1 vs $2)" >&2
  exit 1
}

# ---- peak memory at two sizes ----

if [ "$rss_only" = 1 ]; then
  [ -n "$time_bin" ] || { echo "compare.sh: --rss needs /usr/bin/time" >&2; exit 1; }
  key=$(openssl rand -hex $((key_bits / 8)))
  printf '%-24s %12s %12s\n' "peak RSS (KiB)" "1 MiB" "1 GiB"
  declare -A rss
  for mib in 1 1024; do
    make_file "$work/plain" "$mib"
    if [ "$have_varnix" = 1 ]; then
      run_timed "v_e_$mib" "$varnix" "$work/plain" "$work/v.vx" e "$key"
      run_timed "v_d_$mib" "$varnix" "$work/v.vx" "$work/v.dec" d "$key"
      same "$work/plain" "$work/v.dec" "varnix round trip at $mib MiB"
      rm -f "$work/v.vx" "$work/v.dec"
      rss[v_e_$mib]=$(peak "$work/v_e_$mib.rss")
      rss[v_d_$mib]=$(peak "$work/v_d_$mib.rss")
    fi
    if [ "$have_ostrel" = 1 ]; then
      run_timed "o_e_$mib" "$ostrel" -e -k rss-check "$work/plain"
      run_timed "o_d_$mib" "$ostrel" -k rss-check "$work/plain"
      # The mapped file's pages count in the peak; what is left is the program's own memory.
      rss[o_e_$mib]=$(($(peak "$work/o_e_$mib.rss") - mib * 1024))
      rss[o_d_$mib]=$(($(peak "$work/o_d_$mib.rss") - mib * 1024))
    fi
    rm -f "$work/plain"
  done
  if [ "$have_varnix" = 1 ]; then
    printf '%-24s %12s %12s\n' "varnix e" "${rss[v_e_1]}" "${rss[v_e_1024]}"
    printf '%-24s %12s %12s\n' "varnix d" "${rss[v_d_1]}" "${rss[v_d_1024]}"
  fi
  if [ "$have_ostrel" = 1 ]; then
    printf '%-24s %12s %12s\n' "ostrel -e, less mapping" "${rss[o_e_1]}" "${rss[o_e_1024]}"
    printf '%-24s %12s %12s\n' "ostrel, less mapping" "${rss[o_d_1]}" "${rss[o_d_1024]}"
  fi
  exit 0
fi

# ---- the timed pairs ----

plain=$work/plain
make_file "$plain" "$size_mib"
key=$(openssl rand -hex $((key_bits / 8)))
iv=$(openssl rand -hex 16)
ostrel_text=$(openssl rand -base64 30 | tr -dc 'A-Za-z0-9' | head -c 20)
# The key text's bytes filled up with zero bytes to 32: the AES-256 key ostrel uses.
ostrel_key=$(hex_of "$ostrel_text")$(printf '0%.0s' $(seq 1 $((64 - 2 * ${#ostrel_text}))))

# The eight timed commands. `tag` names the series, env_ours / env_openssl hold `env VAR=value`
# prefixes for the portable comparison (or nothing).
tag=""
env_ours=()
env_openssl=()
ours_varnix_e() { run_timed "${tag}varnix_e" "${env_ours[@]}" "$varnix" "$plain" "$work/v.vx" e "$key"; }
ours_varnix_d() { run_timed "${tag}varnix_d" "${env_ours[@]}" "$varnix" "$work/v.vx" "$work/v.dec" d "$key"; }
ours_ostrel_e() { run_timed "${tag}ostrel_e" "${env_ours[@]}" "$ostrel" -e -k "$ostrel_text" "$work/inplace"; }
ours_ostrel_d() { run_timed "${tag}ostrel_d" "${env_ours[@]}" "$ostrel" -k "$ostrel_text" "$work/inplace"; }
openssl_cbc_e() {
  run_timed "${tag}openssl_cbc_e" "${env_openssl[@]}" openssl enc -aes-$key_bits-cbc -nopad \
    -K "$key" -iv "$iv" -in "$plain" -out "$work/o.cbc"
}
openssl_cbc_d() {
  run_timed "${tag}openssl_cbc_d" "${env_openssl[@]}" openssl enc -d -aes-$key_bits-cbc -nopad \
    -K "$key" -iv "$iv" -in "$work/o.cbc" -out "$work/o.dec"
}
openssl_ecb_e() {
  run_timed "${tag}openssl_ecb_e" "${env_openssl[@]}" openssl enc -aes-256-ecb -nopad \
    -K "$ostrel_key" -in "$plain" -out "$work/o.ecb"
}
openssl_ecb_d() {
  run_timed "${tag}openssl_ecb_d" "${env_openssl[@]}" openssl enc -d -aes-256-ecb -nopad \
    -K "$ostrel_key" -in "$work/o.ecb" -out "$work/o.ecbd"
}

# in_order REP A B: A then B on odd repetitions, B then A on even ones, so neither side always
# runs first.
in_order() {
  if [ $(($1 % 2)) = 1 ]; then "$2"; "$3"; else "$3"; "$2"; fi
}

# One repetition of every pair. Outputs are removed before they are written again, so every run
# writes a new file; the byte checks run after the first repetition.
run_round() {
  local rep=$1
  if [ "$have_varnix" = 1 ]; then
    rm -f "$work/v.vx" "$work/o.cbc"
    in_order "$rep" ours_varnix_e openssl_cbc_e
    rm -f "$work/v.dec" "$work/o.dec"
    in_order "$rep" ours_varnix_d openssl_cbc_d
    if [ "$rep" = 1 ]; then
      # Behind its 16-byte IV, varnix's stream is plain CBC when the length is a multiple of 16.
      local viv
      viv=$(head -c 16 "$work/v.vx" | od -An -v -tx1 | tr -d ' \n')
      openssl enc -aes-$key_bits-cbc -nopad -K "$key" -iv "$viv" -in "$plain" -out "$work/check"
      same "$work/v.vx" "$work/check" "varnix e against openssl CBC with varnix's IV" 16
      rm -f "$work/check"
      same "$plain" "$work/v.dec" "varnix d of varnix e"
      same "$plain" "$work/o.dec" "openssl -d of openssl enc"
    fi
  fi
  if [ "$have_ostrel" = 1 ]; then
    # ostrel works in place: encryption turns the copy into the ECB file, decryption turns it back.
    [ -f "$work/inplace" ] || cp "$plain" "$work/inplace"
    rm -f "$work/o.ecb"
    in_order "$rep" ours_ostrel_e openssl_ecb_e
    [ "$rep" = 1 ] && same "$work/inplace" "$work/o.ecb" "ostrel -e against openssl ECB"
    rm -f "$work/o.ecbd"
    in_order "$rep" ours_ostrel_d openssl_ecb_d
    if [ "$rep" = 1 ]; then
      same "$work/inplace" "$plain" "ostrel decrypt of ostrel -e"
      same "$work/o.ecbd" "$plain" "openssl ECB -d of openssl ECB"
    fi
  fi
  return 0
}

# report TITLE TARGET_E TARGET_D TARGET_ECB: one line per pair, the medians and their ratio.
report() {
  local title=$1
  shift
  echo
  echo "$title"
  printf '%-40s %9s %9s %7s  %s\n' "pair" "ours (s)" "openssl" "ratio" "target"
  local row name ours theirs target a b
  for row in "varnix e / openssl enc -aes-$key_bits-cbc|varnix_e|openssl_cbc_e|${1:-}" \
             "varnix d / openssl enc -d -aes-$key_bits-cbc|varnix_d|openssl_cbc_d|${2:-}" \
             "ostrel -e / openssl enc -aes-256-ecb|ostrel_e|openssl_ecb_e|${3:-}" \
             "ostrel / openssl enc -d -aes-256-ecb|ostrel_d|openssl_ecb_d|${3:-}"; do
    IFS='|' read -r name ours theirs target <<<"$row"
    [ -f "$work/$tag$ours.t" ] || continue
    a=$(median "$work/$tag$ours.t")
    b=$(median "$work/$tag$theirs.t")
    printf '%-40s %9.3f %9.3f %7.2f  %s\n' "$name" "$a" "$b" \
      "$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')" "$target"
  done
  [ -n "$time_bin" ] || return 0
  echo "peak RSS in KiB, the most of all runs (ostrel's counts the mapped file, $((size_mib * 1024)) KiB):"
  local label
  for label in varnix_e varnix_d openssl_cbc_e openssl_cbc_d ostrel_e ostrel_d openssl_ecb_e \
               openssl_ecb_d; do
    [ -f "$work/$tag$label.rss" ] && printf '  %-14s %8s\n' "$label" "$(peak "$work/$tag$label.rss")"
  done
  return 0
}

echo "file: $size_mib MiB in $work, $repeats repetitions each, medians; varnix AES-$key_bits"
tag=hw_
for rep in $(seq 1 "$repeats"); do run_round "$rep"; done
rm -f "$work/inplace"
report "Default paths (ours: AES instructions where the processor has them; openssl: its best)" \
  "<= 1.0" "<= 0.9" "<= 0.6"

if [ "$portable" = 1 ]; then
  tag=sw_
  env_ours=(env AES_PORTABLE=1)
  env_openssl=(env "OPENSSL_ia32cap=$openssl_software")
  for rep in $(seq 1 "$repeats"); do run_round "$rep"; done
  rm -f "$work/inplace"
  report "Portable path (AES_PORTABLE=1) against OpenSSL's software path (OPENSSL_ia32cap=$openssl_software)"
fi

if [ -n "$aes_bench" ]; then
  echo
  echo "AES-256 on 64 KiB in memory, no file work: our portable path against OpenSSL's software path"
  printf '%-14s %12s %12s %7s\n' "mode" "ours MB/s" "openssl MB/s" "ratio"
  for mode in ecb_encrypt ecb_decrypt cbc_encrypt cbc_decrypt; do
    ours=$("$aes_bench" --benchmark_filter="^${mode}_bench/key:32/path:0\$" \
             --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null |
           awk -F, '/_bench/ { printf "%.1f\n", $6 / 1e6 }')
    direction=""
    [ "${mode#*_}" = decrypt ] && direction=-decrypt
    theirs=$(OPENSSL_ia32cap=$openssl_software openssl speed -elapsed -seconds 2 -bytes 65536 \
               $direction -evp "aes-256-${mode%_*}" 2>/dev/null |
             awk '/^AES-256/ { v = $2; sub(/k$/, "", v); printf "%.1f\n", v / 1000 }')
    printf '%-14s %12s %12s %7.2f\n' "$mode" "$ours" "$theirs" \
      "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')"
  done
  echo "target for the bulk (ECB) rows: ours / openssl >= 1.0"
fi
