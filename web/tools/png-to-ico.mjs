// Packs PNG images into one .ico file (PNG-in-ICO, as every current browser reads).
import { readFileSync, writeFileSync } from 'node:fs'

const [out, ...inputs] = process.argv.slice(2)
const images = inputs.map((f) => readFileSync(f))
const header = Buffer.alloc(6 + 16 * images.length)
header.writeUInt16LE(0, 0)
header.writeUInt16LE(1, 2)
header.writeUInt16LE(images.length, 4)
let offset = header.length
images.forEach((png, i) => {
  const w = png.readUInt32BE(16)
  const h = png.readUInt32BE(20)
  const e = 6 + 16 * i
  header.writeUInt8(w >= 256 ? 0 : w, e)
  header.writeUInt8(h >= 256 ? 0 : h, e + 1)
  header.writeUInt16LE(1, e + 4)
  header.writeUInt16LE(32, e + 6)
  header.writeUInt32LE(png.length, e + 8)
  header.writeUInt32LE(offset, e + 12)
  offset += png.length
})
writeFileSync(out, Buffer.concat([header, ...images]))
