#!/usr/bin/env bash
# Regenerates the seed inputs of the fuzz targets (core/pkg/**/fuzz_seeds/<target>/)
# with Debian's tools: tiny media made from test patterns, archives, answers and
# messages written out here. Nothing is copied from elsewhere. The seeds are
# kept in the tree; rerun this only to change them (media bytes differ with the
# tool versions).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

seeds() { # package folder, target name
  local d="$ROOT/core/pkg/$1/fuzz_seeds/$2"
  rm -rf "$d" && mkdir -p "$d" && echo "$d"
}
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }

# --- media: a still with EXIF, IPTC and XMP; small videos ---------------------
convert -size 8x8 xc:steelblue "$tmp/still.jpg"
exiftool -q -overwrite_original -Make=Fuzz -Model="Seed 1" -ISO=100 -FNumber=2.8 -ExposureTime=1/50 \
  -FocalLength=4.2 -Orientation#=6 -DateTimeOriginal="2023:04:15 14:30:12" -OffsetTimeOriginal="+02:00" \
  -GPSLatitude=48.2 -GPSLatitudeRef=N -GPSLongitude=16.37 -GPSLongitudeRef=E -ImageDescription="a seed" \
  -IPTC:Keywords="alpha,beta" -XMP-dc:Subject=gamma "$tmp/still.jpg"
convert -size 8x8 xc:tomato "$tmp/still.png"
exiftool -q -overwrite_original -XMP-dc:Subject=delta -XMP-dc:Description="png seed" "$tmp/still.png"
convert -size 8x8 xc:gold "$tmp/still.tif"
convert -size 8x8 xc:gold -quality 50 "$tmp/still.webp"
ff -f lavfi -i testsrc=size=16x16:rate=5 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 \
  -c:v libx264 -preset ultrafast -g 2 -pix_fmt yuv420p -c:a aac -b:a 8k -shortest "$tmp/av.mp4"
ff -f lavfi -i testsrc=size=16x16:rate=5 -t 1 -c:v libx264 -preset ultrafast -g 3 -pix_fmt yuv420p \
  -movflags +faststart -metadata:s:v rotate=90 "$tmp/video.mp4"
ff -f lavfi -i testsrc=size=16x16:rate=5 -t 0.6 -c:v libx265 -preset ultrafast -tag:v hvc1 \
  -x265-params log-level=none "$tmp/hevc.mp4"

d=$(seeds platform/mp4ffseg mp4_segmenter)
cp "$tmp/av.mp4" "$tmp/video.mp4" "$tmp/hevc.mp4" "$d/"

d=$(seeds photo photo_metadata)
cp "$tmp/still.jpg" "$tmp/still.png" "$tmp/still.tif" "$tmp/still.webp" "$d/"

# Motion photos: the still with the XMP directory, then the video; the last
# one has no XMP and is found by its MP4 header alone.
python3 - "$tmp" "$(seeds platform motion_photo)" <<'PY'
import sys
tmp, out = sys.argv[1], sys.argv[2]
jpeg = open(f"{tmp}/still.jpg", "rb").read()
video = open(f"{tmp}/av.mp4", "rb").read()
def item(mime, semantic, length):
    return (f'<rdf:li rdf:parseType="Resource"><Container:Item Item:Mime="{mime}" '
            f'Item:Semantic="{semantic}" Item:Length="{length}"/></rdf:li>')
xmp = ('<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>'
       '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
       '<rdf:Description rdf:about="" xmlns:Camera="http://ns.google.com/photos/1.0/camera/" '
       'xmlns:Container="http://ns.google.com/photos/1.0/container/" '
       'xmlns:Item="http://ns.google.com/photos/1.0/container/item/" Camera:MotionPhoto="1">'
       '<Container:Directory><rdf:Seq>' + item("image/jpeg", "Primary", 0) +
       item("video/mp4", "MotionPhoto", len(video)) +
       '</rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end="w"?>').encode()
payload = b"http://ns.adobe.com/xap/1.0/\0" + xmp
seg = b"\xff\xe1" + (len(payload) + 2).to_bytes(2, "big") + payload
with_xmp = jpeg[:2] + seg + jpeg[2:]
# First byte: extension 0 = jpg; top bit set = the reader holds only a part.
open(f"{out}/motion.jpg.bin", "wb").write(b"\x00" + with_xmp + video)
open(f"{out}/partial.jpg.bin", "wb").write(b"\x80" + with_xmp + video)
open(f"{out}/scan-only.jpg.bin", "wb").write(b"\x01" + jpeg + video.replace(b"ftypisom", b"ftypmp42", 1))
open(f"{out}/packet.bin", "wb").write(b"\x00" + xmp)
PY

# --- archives ------------------------------------------------------------------
python3 - "$tmp" "$(seeds platform zip_reader)" <<'PY'
import sys, zipfile
tmp, out = sys.argv[1], sys.argv[2]
jpeg = open(f"{tmp}/still.jpg", "rb").read()
def make(name, entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(f"{out}/{name}", "w", method) as z:
        for entry, data in entries:
            z.writestr(entry, data)
make("photos.zip", [("2019/IMG_0001.jpg", jpeg), ("notes.txt", b"hello " * 20)])
make("stored.zip", [("a.jpg", jpeg)], zipfile.ZIP_STORED)
make("names.zip", [("../up.jpg", b"x"), ("/abs.jpg", b"y"), ("dir\\win.jpg", b"z"), ("trail. /x.jpg", b"w"),
                   ("dup.jpg", b"1"), ("dup.jpg", b"2")])
PY

# Takeout archives: the first byte picks raw archive bytes (even) or entries
# that the target writes with libzip (odd: name length, name, 2-byte content
# length, content, repeated).
python3 - "$tmp" "$(seeds takeout takeout_archive)" <<'PY'
import io, sys, zipfile
tmp, out = sys.argv[1], sys.argv[2]
jpeg = open(f"{tmp}/still.jpg", "rb").read()
g = "Takeout/Google Photos/"
side = b'{"title":"IMG_1.jpg","photoTakenTime":{"timestamp":"1600000000","formatted":"x"},' \
       b'"geoData":{"latitude":48.2,"longitude":16.3},"favorited":true}'
album = b'{"title":"Trip","date":{"timestamp":"1500000000"}}'
entries = [(g + "Trip/IMG_1.jpg", jpeg), (g + "Trip/IMG_1.jpg.json", side), (g + "Trip/metadata.json", album),
           (g + "Photos from 2020/IMG_1.jpg", jpeg), (g + "Trip/IMG_2(1).jpg", jpeg + b"x"),
           (g + "Trip/IMG_2.jpg(1).json", side)]
def raw(name, items):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for entry, data in items:
            z.writestr(entry, data)
    open(f"{out}/{name}", "wb").write(b"\0" + buf.getvalue())
raw("album.bin", entries)
# zipfile refuses an empty entry name; this one is written by hand, stored.
def stored(items):
    import struct, zlib
    body, cd = bytearray(), bytearray()
    for entry, data in items:
        e, crc = entry.encode(), zlib.crc32(data)
        cd += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, crc, len(data), len(data), len(e),
                          0, 0, 0, 0, 0, len(body)) + e
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, crc, len(data), len(data), len(e), 0) + e + data
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(items), len(items), len(cd), len(body), 0)
    return bytes(body + cd + end)
open(f"{out}/empty-name.bin", "wb").write(b"\0" + stored([("", b"x"), (g + "A/IMG_3.jpg", jpeg)]))
def described(name, items):
    b = bytearray(b"\1")
    for entry, data in items:
        e = entry.encode()
        b += bytes([len(e)]) + e + len(data).to_bytes(2, "big") + data
    open(f"{out}/{name}", "wb").write(bytes(b))
described("entries.bin", [(n, d[:300] if d is jpeg else d) for n, d in entries])
described("names.bin", [("", b"x"), (g + "../up.jpg", b"y"), (g + "A/a\\b.jpg", b"z"), (g + "A/", b""),
                        (g + "A/dup.jpg", b"1"), (g + "A/dup.jpg", b"2"), (g + "A/dup.jpg.json", b"{}")])
PY

# --- service answers -----------------------------------------------------------
python3 - "$(seeds api records)" <<'PY'
import sys
out = sys.argv[1]
bodies = {
    0: b'{"algorithm":"PBKDF2-SHA512","iterations":1000000}',
    1: b'{"authToken":"dG9rZW4=","totpRequired":false,"apiKey":"k"}',
    2: b'{"firstName":"A","email":"a@b.c","quota":{"storageUsed":"1","storageAvailable":2,"isOwner":true},'
       b'"featureFlags":{"faceSync":true},"currentPeriodEnd":"2025-01-01T00:00:00Z","wrappedMainKey":"AQID"}',
    3: b'{"i":"8","uploadurls":{"orig":"https://s/o","250h":"https://s/p"},"useXxh3ChecksumHeader":true}',
    4: b'{"i":"9","segments":[{"index":0,"url":"https://s/0"}],"previews":{"250h":"https://s/p"}}',
    6: b'[{"i":"3","v":2,"t":10,"ty":0}]',
    7: b'{"nextCursor":"n1","hasNext":true,"queryTime":"2024-01-02T03:04:05.25+01:00",'
       b'"result":[{"i":"3","k":"AQID","m":"BA==","ty":1,"t":10,"a":1.5,"by":"9","li":true,"hi":true}]}',
    11: b'{"nextCursor":"","hasNext":false,"queryTime":"2024-01-02T03:04:05Z",'
        b'"result":[{"i":"5","cryName":"AQ==","cryKey":"Ag==","coverMediaId":null}]}',
    12: b'{"result":[{"i":"1","c":"2","v":4}]}',
    14: b'{"i":"7","k":"AQ==","c":{"i":"2"},"media":[{"i":"1"}]}',
    15: b'[{"i":"7","name":"x","creator":{"firstName":"A"},"expiresAt":"2030-01-01T00:00:00-05:00"}]',
    17: b'{"result":[{"i":"4","by":null,"sh":"6"}]}',
    19: b'{"result":[{"i":"11","cryValue":"AQ==","v":1}],"hasNext":false}',
}
for which, body in bodies.items():
    open(f"{out}/{which:02d}.json.bin", "wb").write(bytes([which]) + body)
PY

d=$(seeds media_cache hls_playlist)
printf '#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI="/api/v1/media/init?id=1"\n#EXTINF:4.0,\n/api/v1/media/chunk?id=1&n=1\n#EXTINF:2.5,\r\n/api/v1/media/chunk?id=1&n=2\r\n#EXT-X-ENDLIST\n' > "$d/vod.m3u8"

# First byte: bit 0 streams the body, bit 1 sends HEAD.
python3 - "$(seeds utils http_answer)" <<'PY'
import sys
out = sys.argv[1]
answers = {
    "ok": (0, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"a\":\"b\"} \n"),
    "chunked": (1, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\nTrailer: t\r\n\r\n"),
    "redirect": (0, b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n"),
    "continue": (0, b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno\n"),
    "close": (1, b"HTTP/1.0 500 Internal Server Error\r\nConnection: close\r\n\r\nbody until close"),
    "head": (2, b"HTTP/1.1 204 No Content\r\nX-A: 1\r\nx-a: 2\r\n folded\r\n\r\n"),
    "gzip": (0, b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x08\x00"),
}
for name, (flags, raw) in answers.items():
    open(f"{out}/{name}.bin", "wb").write(bytes([flags]) + raw)
PY

# --- times and paths ---------------------------------------------------------------
python3 - "$(seeds utils time_parse)" <<'PY'
import sys
out = sys.argv[1]
texts = ["2024-01-02T03:04:05.25+01:00", "1900-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999-23:59",
         "IMG_20230415_143012.jpg", "IMG-20230415-WA0001.jpg", "05.04.23 um 14.30.12", "2019-02-29_00-00-00.mp4"]
for i, t in enumerate(texts):
    open(f"{out}/{i}.bin", "wb").write((120).to_bytes(2, "little", signed=True) + t.encode())
PY
d=$(seeds utils safe_path)
for p in "a/b.jpg" "a/../b.jpg" "../x" "./a//b/." "a/b/../../.." "/etc/passwd" "dir\\x.jpg"; do
  printf '%s' "$p" > "$d/$(printf '%s' "$p" | md5sum | cut -c1-8)"
done

# --- messages and sealed blobs ---------------------------------------------------------
d=$(seeds api metadata_codec)
protoc --proto_path=. --encode=vantorelm.pb.MediaMetaData core/pkg/protobuf/metadata.proto > "$d/photo.pb" <<'TXT'
type: MEDIA_TYPE_LIVE_PHOTO fileName: "IMG_1.jpg" sizeInBytes: 1234 width: 64 height: 48
timeInfo { SecondsSinceEpochUTC: 3900000000 SecondsUTCOffset: 7200 }
deviceInfo { maker: "Fuzz" model: "Seed" } gps { lat: 48.2 long: 16.37 }
videoDetails { druationInSeconds: 1.5 fps: 30 bitrate: 1000 }
photoDetails { IsoSpeed: 100 exposureTime: 0.02 focalLength: 4.2 aperture: 2.8 }
searchLabels { remoteID: 5 } xxh3Hash: 18446744073709551615 sha1Hash: "0123456789abcdefghij"
faceEmbeddings { embedding: [0.5, -1] model: 1 topLeftX: 0.1 width: 0.2 height: 0.3 clusterId: 4 excludedClusterIds: [1, 2] isCorePoint: true }
description: "caf\303\251"
TXT
d2=$(seeds protobuf messages)
{ printf '\0'; cat "$d/photo.pb"; } > "$d2/metadata.bin"
{ printf '\1'; protoc --proto_path=. --encode=vantorelm.pb.SearchLabelSync core/pkg/protobuf/searchlabel.proto <<<'type: 10 value: "Anna" languageId: 1 mergedWith: 3 visible: true thumbnailId: 9'; } > "$d2/searchlabel.bin"
{ printf '\2'; protoc --proto_path=. --encode=vantorelm.pb.NestedFloatArray core/pkg/protobuf/common.proto <<<'inner_arrays { data: [1, 2.5] } inner_arrays { }'; } > "$d2/floats.bin"
{ printf '\3'; protoc --proto_path=. --encode=vantorelm.pb.GeoHashData core/pkg/protobuf/location.proto <<<'regionShapes { regionID: 1 countryID: "AT" boundingBox { southWest { } } geometry { rings { } } } cities { locationId: 2 category: CITY_DISTRICT }'; } > "$d2/geo.bin"
{ printf '\4'; protoc --proto_path=. --encode=vantorelm.pb.MultiLanguageValues core/pkg/protobuf/name.proto <<<'values { key: "de" value { values { key: 1 values: "Wien" } language: "de" } }'; } > "$d2/names.bin"

# Key length byte, key, blob: a sealed blob of 5 bytes (wrong tag) and short ones.
python3 - "$(seeds crypto sealed_blob)" <<'PY'
import sys
out = sys.argv[1]
key = bytes(range(32))
open(f"{out}/key32.bin", "wb").write(bytes([32]) + key + bytes(12) + b"hello" + bytes(16))
open(f"{out}/key16-short.bin", "wb").write(bytes([16]) + key[:16] + bytes(11))
open(f"{out}/nokey.bin", "wb").write(bytes([0]) + bytes(40))
PY
# Geodata cells: a point (two little-endian floats) and a geohash precision
# byte, then a location or names file.
d=$(seeds geocoding geodata)
geo_seed() { # file, latitude, longitude, precision, then the file's bytes on stdin
  { python3 -c 'import struct,sys; sys.stdout.buffer.write(struct.pack("<ffB", float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])))' "$2" "$3" "$4"; cat; } > "$d/$1"
}
protoc --proto_path=. --encode=vantorelm.pb.GeoHashData core/pkg/protobuf/location.proto <<<'regionShapes { regionID: 2950157 countryID: "DE" boundingBox { southWest { lat: 52.3 long: 13.0 } northEast { lat: 52.7 long: 13.8 } } geometry { rings { points { lat: 52.3 long: 13.0 } points { lat: 52.3 long: 13.8 } points { lat: 52.7 long: 13.8 } points { lat: 52.7 long: 13.0 } points { lat: 52.3 long: 13.0 } } } } cities { centerPoint { lat: 52.52 long: 13.405 } locationId: 2950159 regionId: 2950157 } cities { centerPoint { lat: 52.517 long: 13.4 } locationId: 2870912 regionId: 2950157 category: CITY_DISTRICT }' | geo_seed berlin.bin 52.52 13.405 2
protoc --proto_path=. --encode=vantorelm.pb.GeoHashData core/pkg/protobuf/location.proto <<<'regionShapes { regionID: 1 boundingBox { southWest { lat: -1 long: 179 } northEast { lat: 1 long: 180 } } geometry { rings { points { lat: -1 long: 179 } points { lat: 1 long: 180 } points { lat: 0 long: 179.5 } } rings { } } } cities { centerPoint { lat: 0.1 long: 179.9 } locationId: 3 category: CITY }' | geo_seed dateline.bin 0.05 179.95 12
protoc --proto_path=. --encode=vantorelm.pb.MultiLanguageValues core/pkg/protobuf/name.proto <<<'values { key: "de" value { values { key: 2950159 values: "Berlin" } } } values { key: "" value { values { key: 2921044 values: "Germany" values: "BRD" } } }' | geo_seed native.bin -90 -180 0
protoc --proto_path=. --encode=vantorelm.pb.LanguageValues core/pkg/protobuf/name.proto <<<'values { key: 2921044 values: "Germany" } values { key: 2950157 values: "State of Berlin" } language: "en"' | geo_seed english.bin 90 180 5

# Raw HTTP to the local media web service ("TOKEN" becomes its token), and
# playlists and addresses for the rewrite and the token stripping.
d=$(seeds webservice web_service)
printf 'GET /api/v1/hls/rep?id=1&token=TOKEN HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' > "$d/playlist.http"
printf 'GET /api/v1/media/url?id=7&rep=1920le&chunk=abc&token=TOKEN HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\n\r\n' > "$d/chunk.http"
printf 'POST /api/v1/face?id=3&token=TOKEN HTTP/1.1\r\nContent-Length: 4\r\n\r\nbodyGET /x HTTP/1.1\r\n\r\n' > "$d/pipelined.http"
printf 'GET /api/v1/media/url?id=1&%%74oken=wrong HTTP/1.0\r\n\r\n' > "$d/wrong-token.http"
printf '#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.004,\n/api/v1/media/url?id=1&rep=x&chunk=1\n#EXTINF:99999999999,\nhttps://api.example/api/v1/media/url?id=1&chunk=2\n' > "$d/playlist.m3u8"
printf 'http://127.0.0.1:1/x?id=1&token=S&a=2#frag?token=T' > "$d/address.txt"

echo "seeds written"
