// The same thumbnails with sharp: bound x bound inside, upright, linear
// filter, JPEG quality 82 without chroma subsampling, one image after another.
import sharp from 'sharp'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'

const [bound, repeat, ...files] = process.argv.slice(2)
const out = mkdtempSync(path.join(tmpdir(), 'vantry-bench-sharp-'))
let images = 0
const start = process.hrtime.bigint()
for (let r = 0; r < Number(repeat); r++) {
  for (const f of files) {
    await sharp(f)
      .rotate()
      .resize(Number(bound), Number(bound), { fit: 'inside', withoutEnlargement: true, kernel: 'linear' })
      .jpeg({ quality: 82, chromaSubsampling: '4:4:4' })
      .toFile(path.join(out, `s${images++}.jpg`))
  }
}
const seconds = Number(process.hrtime.bigint() - start) / 1e9
rmSync(out, { recursive: true, force: true })
const maxRssKb = process.resourceUsage().maxRSS
console.log(JSON.stringify({ images, seconds: +seconds.toFixed(3), perSecond: +(images / seconds).toFixed(2), maxRssKb }))
