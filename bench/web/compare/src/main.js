// N cards laid out like the board benchmark's (same grid, kinds, sizes, tilt and threads),
// handed to Excalidraw as its initial scene; ?n= gives the count.
import { createElement } from 'react'
import { createRoot } from 'react-dom/client'
import '@excalidraw/excalidraw/index.css'

// fonts are served by the bench's own server, so nothing is fetched from a CDN
window.EXCALIDRAW_ASSET_PATH = `${location.origin}/`
const { Excalidraw, convertToExcalidrawElements } = await import('@excalidraw/excalidraw')

const n = Number(new URLSearchParams(location.search).get('n') ?? 100)
const KINDS = ['text', 'label', 'todo', 'contactCard']
const BOX = { text: [200, 150], label: [320, 80], todo: [260, 220], contactCard: [150, 176] }
const FILL = { text: '#fff3bf', todo: '#ffffff', contactCard: '#e7f5ff' }

const t0 = performance.now()
const cols = Math.ceil(Math.sqrt(n))
const skeleton = []
for (let i = 0; i < n; i++) {
  const type = KINDS[i % KINDS.length]
  const [width, height] = BOX[type]
  const x = 500 + (i % cols) * 320
  const y = 100 + Math.floor(i / cols) * 280
  const angle = (((i * 7) % 30) / 10 - 1.5) * (Math.PI / 180)
  const id = `card-${i}`
  if (type === 'label') {
    skeleton.push({ type: 'text', id, x, y, angle, text: `Label ${i}`, fontSize: 28 })
    continue
  }
  const text = type === 'text' ? `Note number ${i} with a few words on it`
    : type === 'todo' ? `[x] Line one of ${i}\n[ ] Line two`
    : `Person ${i}\nVolunteer`
  skeleton.push({
    type: 'rectangle', id, x, y, width, height, angle, roughness: 0,
    backgroundColor: FILL[type], fillStyle: 'solid', strokeColor: '#1f2937',
    label: { text, fontSize: 16, textAlign: type === 'contactCard' ? 'center' : 'left', verticalAlign: 'top' },
  })
}
for (let i = 1; i < n; i += 4) {
  const a = skeleton[i - 1]
  const b = skeleton[i]
  const from = { x: a.x + a.width, y: a.y + a.height / 2 }
  skeleton.push({
    type: 'arrow', x: from.x, y: from.y, width: b.x - from.x, height: b.y + 20 - from.y,
    strokeColor: '#c92a2a', roughness: 0, start: { id: a.id }, end: { id: b.id },
  })
}
const elements = convertToExcalidrawElements(skeleton)
// open at zoom 1 on the middle of the cards, where the board benchmark starts its pan
const rows = Math.ceil(n / cols)
const middle = { x: 500 + ((cols - 1) * 320 + 200) / 2, y: 100 + ((rows - 1) * 280 + 220) / 2 }
window.benchScene = { cards: n, elements: elements.length, buildMs: performance.now() - t0 }

createRoot(document.getElementById('root')).render(
  createElement(
    'div',
    { style: { position: 'fixed', inset: 0 } },
    createElement(Excalidraw, {
      initialData: { elements, appState: { viewBackgroundColor: '#ffffff', zoom: { value: 1 }, scrollX: innerWidth / 2 - middle.x, scrollY: innerHeight / 2 - middle.y } },
      excalidrawAPI: (api) => (window.benchApi = api),
    }),
  ),
)
