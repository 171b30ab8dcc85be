#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end speed of varnix and ostrel against the openssl command doing the same work on the
# same file, and against the I/O floor (cp of the file): every command timed interleaved with
# the others and repeated, medians reported, on both AES paths, with AES_THREADS=1 and the
# default thread count; peak resident memory of every run; byte checks on the first size.
#
# usage: bench/compare.sh [-s MiB,...] [-p MiB,...] [-r repeats] [-k 128|192|256] [-b build-dir]
#                         [-a aes_bench] [--no-portable]
#   -s  file sizes in MiB for the default paths (default 64,512,1024,4096); a size that does not
#       fit three times into the free memory of /dev/shm (or the folder used), with 4 GiB to
#       spare, is skipped
#   -p  file sizes in MiB for the portable path (default 64,512): it is 5 to 10 times slower
#   -r  repetitions of every timed command (default 5, at least 3); medians are reported
#   -k  varnix key size in bits (default 256); ostrel is always AES-256
#   -b  build directory holding varnix/varnix and ostrel/ostrel (default build/release);
#       VARNIX=... and OSTREL=... name the programs directly
#   -a  an aes_bench program (bench preset): also compares the portable path's AES-256 bulk speed
#       with `openssl speed` on OpenSSL's software path, without any file work
#   --no-portable  skip the portable path against OpenSSL's software path
# Every row: the medians of ours, openssl and cp, and the ratios ours/openssl and ours/cp (lower
# is better), with the peak RSS of our runs. A tool that is missing is skipped with a message.
set -euo pipefail
export LC_ALL=C

sizes=64,512,1024,4096
portable_sizes=64,512
repeats=5
key_bits=256
build_dir=build/release
aes_bench=""
portable=1
while [ $# -gt 0 ]; do
  case $1 in
    -s) sizes=$2; shift 2 ;;
    -p) portable_sizes=$2; shift 2 ;;
    -r) repeats=$2; shift 2 ;;
    -k) key_bits=$2; shift 2 ;;
    -b) build_dir=$2; shift 2 ;;
    -a) aes_bench=$2; shift 2 ;;
    --no-portable) portable=0; shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
case $key_bits in 128|192|256) ;; *) echo "compare.sh: -k takes 128, 192 or 256" >&2; exit 2 ;; esac
for list in "$sizes" "$portable_sizes"; do
  [[ $list =~ ^[0-9]+(,[0-9]+)*$ ]] || { echo "compare.sh: sizes are MiB, like 64,512" >&2; exit 2; }
done
if [ "$repeats" -lt 3 ]; then
  echo "compare.sh: using 3 repetitions, the fewest that give a median" >&2
  repeats=3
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

# free_mib: what the folder can still take, in MiB; on tmpfs also bounded by the memory that
# is available, since its pages are memory.
free_mib() {
  local fs_free mem_free
  fs_free=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
  mem_free=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo 2>/dev/null || echo "$fs_free")
  if [ "$(stat -f -c %T "$work")" = tmpfs ] && [ "$mem_free" -lt "$fs_free" ]; then
    echo "$mem_free"
  else
    echo "$fs_free"
  fi
}

# make_file NAME MIB: pseudo-random bytes (AES-CTR of zeros: fast, and nothing compresses them).
make_file() {
  # openssl ends by a broken pipe once head has enough; that is the way it is meant to end.
  { openssl enc -aes-128-ctr -nosalt -pass pass:compare -in /dev/zero 2>/dev/null || true; } |
    head -c $(($2 * 1024 * 1024)) >"$1"
  [ "$(stat -c %s "$1")" = $(($2 * 1024 * 1024)) ] || { echo "could not make $1" >&2; exit 1; }
}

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

# same FILE_A FILE_B WHAT [SKIP_A [SKIP_B]]: byte check; a difference ends the script.
same() {
  if cmp -s -i "${4:-0}:${5:-0}" "$1" "$2"; then return 0; fi
  echo "MISMATCH: $3 ($1 vs $2)" >&2
  exit 1
}

# rotate REP CMD...: runs the commands once each, starting with a different one every
# repetition, so that none always runs first or after the same neighbour.
rotate() {
  local rep=$1
  shift
  local n=$# i
  local cmds=("$@")
  for ((i = 0; i < n; i++)); do "${cmds[(rep + i) % n]}"; done
}

# ---- the timed commands ----
# Every output is removed before it is written again, so each run writes a new file, as a user's
# first run would; the removal is not timed. `path_env` and `ssl_env` hold `env VAR=value`
# prefixes for the portable path (or nothing); `tag` names the series.

key=$(openssl rand -hex $((key_bits / 8)))
zero_iv=00000000000000000000000000000000
ostrel_text=$(openssl rand -base64 30 | tr -dc 'A-Za-z0-9' | head -c 20)
# The key text's bytes filled up with zero bytes to 32: the AES-256 key ostrel uses.
ostrel_key=$(hex_of "$ostrel_text")$(printf '0%.0s' $(seq 1 $((64 - 2 * ${#ostrel_text}))))
plain=$work/plain
tag=""
path_env=()
ssl_env=()

ours_ve() { rm -f "$work/out"; run_timed "${tag}ve_d" "${path_env[@]}" "$varnix" "$plain" "$work/out" e "$key"; }
ours_ve1() { rm -f "$work/out"; run_timed "${tag}ve_1" "${path_env[@]}" AES_THREADS=1 "$varnix" "$plain" "$work/out" e "$key"; }
# varnix d decrypts the stream that varnix e wrote (v.vx, kept); openssl decrypts the same file
# from a zero IV, so both decrypt exactly as many blocks (the IV block yields one block of noise).
ours_vd() { rm -f "$work/out"; run_timed "${tag}vd_d" "${path_env[@]}" "$varnix" "$work/v.vx" "$work/out" d "$key"; }
ours_vd1() { rm -f "$work/out"; run_timed "${tag}vd_1" "${path_env[@]}" AES_THREADS=1 "$varnix" "$work/v.vx" "$work/out" d "$key"; }
ssl_ve() {
  rm -f "$work/out"
  run_timed "${tag}ve_ssl" "${ssl_env[@]}" openssl enc -aes-$key_bits-cbc -nopad -K "$key" \
    -iv "$zero_iv" -in "$plain" -out "$work/out"
}
ssl_vd() {
  rm -f "$work/out"
  run_timed "${tag}vd_ssl" "${ssl_env[@]}" openssl enc -d -aes-$key_bits-cbc -nopad -K "$key" \
    -iv "$zero_iv" -in "$work/v.vx" -out "$work/out"
}
cp_ve() { rm -f "$work/out"; run_timed "${tag}ve_cp" cp "$plain" "$work/out"; }
cp_vd() { rm -f "$work/out"; run_timed "${tag}vd_cp" cp "$work/v.vx" "$work/out"; }
# ostrel works in place, on a copy of the plain file: each run encrypts what the last one left,
# the same work every time.
ours_oe() { run_timed "${tag}oe_d" "${path_env[@]}" "$ostrel" -e -k "$ostrel_text" "$work/inplace"; }
ours_oe1() { run_timed "${tag}oe_1" "${path_env[@]}" AES_THREADS=1 "$ostrel" -e -k "$ostrel_text" "$work/inplace"; }
ssl_oe() {
  rm -f "$work/out"
  run_timed "${tag}oe_ssl" "${ssl_env[@]}" openssl enc -aes-256-ecb -nopad -K "$ostrel_key" \
    -in "$plain" -out "$work/out"
}
cp_oe() { rm -f "$work/out"; run_timed "${tag}oe_cp" cp "$plain" "$work/out"; }

# check_bytes: the formats against openssl where they coincide; needs room for one more file.
check_bytes() {
  if [ "$have_varnix" = 1 ]; then
    "$varnix" "$plain" "$work/v.vx" e "$key"
    # Behind its 16-byte IV, varnix's stream is plain CBC when the length is a multiple of 16.
    local viv
    viv=$(head -c 16 "$work/v.vx" | od -An -v -tx1 | tr -d ' \n')
    openssl enc -aes-$key_bits-cbc -nopad -K "$key" -iv "$viv" -in "$plain" -out "$work/out"
    same "$work/v.vx" "$work/out" "varnix e against openssl CBC with varnix's IV" 16 0
    "$varnix" "$work/v.vx" "$work/out" d "$key"
    same "$plain" "$work/out" "varnix d of varnix e"
    rm -f "$work/out"
  fi
  if [ "$have_ostrel" = 1 ]; then
    cp "$plain" "$work/inplace"
    "$ostrel" -e -k "$ostrel_text" "$work/inplace"
    openssl enc -aes-256-ecb -nopad -K "$ostrel_key" -in "$plain" -out "$work/out"
    same "$work/inplace" "$work/out" "ostrel -e against openssl ECB"
    rm -f "$work/out" "$work/inplace"
  fi
  echo "bytes checked: varnix e/d against openssl CBC, ostrel -e against openssl ECB"
}

# row LABEL JOB: one line of medians and ratios for a job's two thread settings.
row() {
  local label=$1 job=$2 threads ours ssl cpt
  ssl=$(median "$work/$tag${job}_ssl.t")
  cpt=$(median "$work/$tag${job}_cp.t")
  for threads in d 1; do
    [ -f "$work/$tag${job}_$threads.t" ] || continue
    ours=$(median "$work/$tag${job}_$threads.t")
    printf '%-10s %-8s %7.3f %8.3f %7.3f %8.2f %7.2f %9s\n' "$label" \
      "$([ $threads = d ] && echo default || echo 1)" "$ours" "$ssl" "$cpt" \
      "$(awk -v a="$ours" -v b="$ssl" 'BEGIN { print a / b }')" \
      "$(awk -v a="$ours" -v b="$cpt" 'BEGIN { print a / b }')" \
      "$(peak "$work/$tag${job}_$threads.rss")"
  done
}

# series MIB PATH: every job at one size on one path, interleaved, then its rows.
series() {
  local mib=$1 path=$2 rep
  tag="${path}_${mib}_"
  if [ "$path" = portable ]; then
    path_env=(env -u AES_THREADS AES_PORTABLE=1)
    ssl_env=(env "OPENSSL_ia32cap=$openssl_software")
  else
    path_env=(env -u AES_THREADS)
    ssl_env=()
  fi
  if [ "$have_varnix" = 1 ]; then
    "$varnix" "$plain" "$work/v.vx" e "$key"
    for rep in $(seq 1 "$repeats"); do rotate "$rep" ours_ve ours_ve1 ssl_ve cp_ve; done
    for rep in $(seq 1 "$repeats"); do rotate "$rep" ours_vd ours_vd1 ssl_vd cp_vd; done
    rm -f "$work/v.vx" "$work/out"
  fi
  if [ "$have_ostrel" = 1 ]; then
    cp "$plain" "$work/inplace"
    for rep in $(seq 1 "$repeats"); do rotate "$rep" ours_oe ours_oe1 ssl_oe cp_oe; done
    rm -f "$work/inplace" "$work/out"
  fi
  echo
  if [ "$path" = portable ]; then
    echo "$mib MiB, portable path (AES_PORTABLE=1) against OpenSSL's software path (OPENSSL_ia32cap=$openssl_software)"
  else
    echo "$mib MiB, default paths (ours: AES instructions where the processor has them; openssl: its best)"
  fi
  printf '%-10s %-8s %7s %8s %7s %8s %7s %9s\n' job threads "ours s" "openssl" "cp s" "/openssl" "/cp" "RSS KiB"
  [ "$have_varnix" = 1 ] && { row "varnix e" ve; row "varnix d" vd; }
  [ "$have_ostrel" = 1 ] && row "ostrel -e" oe
  [ "$have_ostrel" = 1 ] && echo "(ostrel's RSS counts the pages of the mapped file it touched)"
  return 0
}

echo "$repeats repetitions of each command, interleaved, medians; varnix AES-$key_bits, ostrel AES-256;"
echo "files in $work; $(nproc) processors; AES_THREADS default = the processors this process may use, at most 16"
all_sizes=$(printf '%s\n' ${sizes//,/ } $([ "$portable" = 1 ] && printf '%s\n' ${portable_sizes//,/ }) | sort -n -u)
checked=0
for mib in $all_sizes; do
  # The plain file, varnix's stream and one output at a time (ostrel's copy replaces the
  # stream), and 4 GiB left over for whatever else the machine runs.
  need=$((3 * mib + 4096))
  have=$(free_mib)
  if [ "$have" -lt "$need" ]; then
    echo
    echo "$mib MiB skipped: needs about $need MiB free in $work, $have MiB there"
    continue
  fi
  make_file "$plain" "$mib"
  if [ "$checked" = 0 ]; then check_bytes; checked=1; fi
  [[ ",$sizes," == *",$mib,"* ]] && series "$mib" default
  [ "$portable" = 1 ] && [[ ",$portable_sizes," == *",$mib,"* ]] && series "$mib" portable
  rm -f "$plain"
done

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
