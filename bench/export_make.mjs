// Writes the office of the export benchmark: folders.json, one board update
// per case file made with the real npm yjs (notes with rich text, to-do lists,
// labels, image cards pointing at the case file's media, connections), and
// IMAGES stored images of SIZE_KB each per case file.
//   node bench/export_make.mjs OFFICE_DIR UPDATES_DIR FOLDERS CARDS IMAGES SIZE_KB
import { createRequire } from 'node:module';
import { mkdirSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const Y = createRequire(join(here, '../tests/interop/package.json'))('yjs');
const [office, updates, folders, cards, images, sizeKb] = process.argv.slice(2);
mkdirSync(updates, { recursive: true });

const words = 'meeting rally flyers canvass street park library tenants union rent repair council vote petition'.split(' ');
const text = (seed, n) => Array.from({ length: n }, (_, i) => words[(seed * 7 + i * 3) % words.length]).join(' ');
const card = (fields) => {
  const m = new Y.Map();
  for (const [k, v] of Object.entries(fields)) m.set(k, v);
  return m;
};
const common = (type, i, extra) => ({ type, x: i * 20, y: i * 10, width: 200, height: 150, content: '', rotation: 0,
  scaleX: 1, scaleY: 1, zIndex: i, createdAt: 1709622489000 + i, updatedAt: 1709622489999 + i, ...extra });

const list = [];
const blob = randomBytes(Number(sizeKb) * 1024);
for (let f = 0; f < Number(folders); f++) {
  const id = `f${String(f).padStart(3, '0')}`;
  list.push({ id, name: `Case file ${f}`, color: '#f5d76e', createdAt: 1709622489000 + f, archived: false, isTemplate: false });
  const doc = new Y.Doc();
  doc.clientID = 1000 + f;
  const objects = doc.getMap('objects');
  const zOrder = doc.getArray('zOrder');
  const connections = doc.getMap('connections');
  doc.transact(() => {
    for (let i = 0; i < Number(cards); i++) {
      const cid = `card-${i}`;
      if (i < Number(images)) {
        objects.set(cid, card(common('image', i, { caption: text(i, 3), filePath: `/media/folders/${id}/images/im${i}` })));
      } else if (i % 10 < 6) {
        objects.set(cid, card(common('text', i, { heading: text(i, 2), content: text(i, 12) })));
        const p = new Y.XmlElement('paragraph');
        const t = new Y.XmlText();
        p.insert(0, [t]);
        const plain = text(i, 6) + ' ';
        t.insert(0, plain);
        t.insert(plain.length, text(i + 1, 2), { bold: {} });
        doc.getXmlFragment(`note:${cid}`).insert(0, [p]);
      } else if (i % 10 < 8) {
        const items = {};
        for (let k = 0; k < 5; k++) items[`item:${k}`] = { id: String(k), text: text(i + k, 4), done: k % 2 === 0, createdAt: k };
        objects.set(cid, card(common('todo', i, { heading: text(i, 2), ...items })));
      } else {
        objects.set(cid, card(common('label', i, { content: text(i, 3) })));
      }
      zOrder.push([cid]);
      if (i % 3 === 0 && i > 0) {
        connections.set(`conn-${i}`, card({ sourceObjectId: `card-${i - 1}`, targetObjectId: cid, style: 'twine' }));
      }
    }
  });
  writeFileSync(join(updates, `${id}.update`), Y.encodeStateAsUpdate(doc));
  const dir = join(office, 'boards', id, 'media', 'images');
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < Number(images); i++) {
    blob[0] = (f * 31 + i) & 255; // distinct files
    writeFileSync(join(dir, `im${i}.jpg`), blob);
  }
}
writeFileSync(join(office, 'folders.json'), JSON.stringify(list, null, 2));
