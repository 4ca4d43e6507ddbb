#!/bin/sh
# Makes the decoder probe's ten test streams, one 512x256 picture each, from one
# test pattern: rows 0-63 hold eight grey bars of 64 columns (bar k at k/7 for
# 8 bits, at the probe's ten-bit greys for 10 bits), in limited range, with
# neutral chroma; the rows below are a plain ramp that the probe never reads.
#
# Run it by hand from this folder with Debian's ffmpeg (libx264, libx265,
# libaom-av1); the build only embeds the files it writes. New files change the
# probe key, so every computer probes again once.
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import struct, sys
out = sys.argv[1]
W, H = 512, 256
g8 = [k / 7 for k in range(8)]
g10 = [0.0000007309559, 0.06233686566, 0.1499457321, 0.2996990924,
       0.5080784215, 0.5806888810, 0.7518270962, 1.0]

def level(g, depth):
    # limited range: 16..235 scaled to the depth, halves away from zero
    v = (219 * g + 16) * (1 << (depth - 8))
    return min(int(v + 0.5), (1 << depth) - 1)

for depth, greys in ((8, g8), (10, g10)):
    luma = []
    for y in range(H):
        for x in range(W):
            if y < 64:
                luma.append(level(greys[x // 64], depth))
            else:
                luma.append(level(x / (W - 1), depth))
    neutral = [1 << (depth - 1)] * (W * H)
    fmt = "B" if depth == 8 else "<H"
    with open(f"{out}/pattern{depth}.yuv", "wb") as f:
        for plane in (luma, neutral, neutral):
            f.write(b"".join(struct.pack(fmt, v) for v in plane))
PY

encode() {  # name depth pix_fmt format encoder-args...
  name=$1 depth=$2 pix=$3 format=$4
  shift 4
  src_fmt=yuv444p
  [ "$depth" = 10 ] && src_fmt=yuv444p10le
  ffmpeg -y -hide_banner -nostdin -loglevel error \
    -f rawvideo -pix_fmt "$src_fmt" -s 512x256 -r 30 -i "$work/pattern$depth.yuv" \
    -frames:v 1 -color_range tv -colorspace bt709 -color_primaries bt709 -color_trc bt709 \
    -pix_fmt "$pix" "$@" -f "$format" "$name"
}

x265='-c:v libx265 -x265-params log-level=error:bframes=0'
aom='-c:v libaom-av1 -usage realtime -cpu-used 8'
encode h264_420_8.h264 8 yuv420p h264 -c:v libx264 -profile:v high -bf 0
encode h264_444_8.h264 8 yuv444p h264 -c:v libx264 -profile:v high444 -bf 0
encode hevc_420_8.hevc 8 yuv420p hevc $x265
encode hevc_420_10.hevc 10 yuv420p10le hevc $x265
encode hevc_444_8.hevc 8 yuv444p hevc $x265
encode hevc_444_10.hevc 10 yuv444p10le hevc $x265
encode av1_420_8.obu 8 yuv420p obu $aom
encode av1_420_10.obu 10 yuv420p10le obu $aom
encode av1_444_8.obu 8 yuv444p obu $aom
encode av1_444_10.obu 10 yuv444p10le obu $aom
ls -l ./*.h264 ./*.hevc ./*.obu
