#!/usr/bin/env bash
# The main job, end to end on this machine: installs what is missing, builds
# the Node module, starts the stand-in service on loopback, and runs two Node
# processes: one uploads a folder through require('quorlen'), the other
# downloads it by the key the first received. Each prints a progress line per
# file; the last line says whether every received file equals the sent one.
#
#   scripts/demo.sh           # sends a small sample folder that it makes
#   scripts/demo.sh FOLDER    # sends FOLDER
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh
echo "demo: building the Node module (npm install)"
npm install --no-audit --no-fund --loglevel=error >/dev/null

work=$(mktemp -d /tmp/quorlen-demo.XXXXXX)
standin_pid=
uploader_pid=
cleanup() {
  [[ -n $uploader_pid ]] && kill "$uploader_pid" 2>/dev/null || true
  [[ -n $standin_pid ]] && kill "$standin_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if (($# > 0)); then
  source_dir=$(cd "$1" && pwd)
else
  source_dir=$work/sample
  mkdir -p "$source_dir/photos" "$source_dir/notes"
  head -c 4000000 /dev/urandom >"$source_dir/photos/beach.raw"
  head -c 250000 /dev/urandom >"$source_dir/photos/café.jpg"
  printf 'a small note\n' >"$source_dir/notes/readme.txt"
  head -c 1048576 /dev/urandom >"$source_dir/archive.bin"
fi
sent_name=$(basename "$source_dir")

node tools/standin/standin.js --port 0 --port-file "$work/port" >"$work/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
[[ -s $work/port ]] || { echo "demo: the stand-in service did not start" >&2; exit 1; }
api="http://127.0.0.1:$(cat "$work/port")/api/v1/"
echo "demo: stand-in service at $api"
echo "demo: sending $source_dir"

node tools/peer/peer.js upload --api "$api" "$source_dir" >"$work/upload.log" 2>&1 &
uploader_pid=$!
key=
for _ in $(seq 300); do
  key=$(sed -n 's/^key: //p' "$work/upload.log")
  [[ -n $key ]] && break
  kill -0 "$uploader_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $key ]]; then
  cat "$work/upload.log" >&2
  echo "demo: the uploader received no key" >&2
  exit 1
fi
echo "demo: key $key"
tail -n +1 -f "$work/upload.log" --pid "$uploader_pid" | sed -u 's/^/[upload]   /' &
tail_pid=$!

download_status=0
node tools/peer/peer.js download --api "$api" --key "$key" --folder "$work/received" 2>&1 |
  sed -u 's/^/[download] /' || download_status=$?
upload_status=0
wait "$uploader_pid" || upload_status=$?
uploader_pid=
wait "$tail_pid" 2>/dev/null || true

node -e '
const fs = require("fs"), path = require("path"), crypto = require("crypto");
const [sent, received] = process.argv.slice(1);
const files = (dir) => fs.readdirSync(dir, { recursive: true })
  .filter((f) => fs.statSync(path.join(dir, f)).isFile()).sort();
const hash = (f) => crypto.createHash("sha256").update(fs.readFileSync(f)).digest("hex");
const want = files(sent);
const got = fs.existsSync(received) ? files(received) : [];
const bad = want.filter((f) => !got.includes(f) || hash(path.join(sent, f)) !== hash(path.join(received, f)));
const extra = got.filter((f) => !want.includes(f));
if (bad.length || extra.length) {
  console.log(`demo: FAILED: ${bad.length} of ${want.length} files missing or different` +
              (extra.length ? `, ${extra.length} unexpected` : "") + (bad.length ? `: ${bad.join(", ")}` : ""));
  process.exit(1);
}
console.log(`demo: all ${want.length} received files equal the sent ones (SHA-256)`);
' "$source_dir" "$work/received/$sent_name"
compare_status=$?
((download_status == 0 && upload_status == 0 && compare_status == 0))
