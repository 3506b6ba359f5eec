// Draws the architecture picture of the documentation in both languages.
//
//   node make_arch.mjs            writes arch_en.svg and arch_cn.svg here
//   node make_arch.mjs --png      also renders them with headless chromium into
//                                 ../../public/images/docs/arch_en.png, arch_cn.png
//
// The PNGs are committed; run this again only when the drawing changes.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const W = 960
const H = 600
const BLUE = '#2080f0'
const DEEP = '#1060c9'
const PALE = '#e8f2fe'
const FONT = "'Noto Sans CJK SC', 'Noto Sans', 'DejaVu Sans', sans-serif"

const LABELS = {
  en: {
    desktop: 'Desktop',
    browser: 'Browser',
    server: 'Server',
    mobile: 'Mobile App',
    network: ['Local', 'Network'],
    caption: 'Devices share files directly over the local network',
  },
  cn: {
    desktop: '桌面电脑',
    browser: '浏览器',
    server: '服务器',
    mobile: '手机应用',
    network: ['局域网'],
    caption: '设备之间直接通过局域网共享文件',
  },
}

const CX = W / 2
const CY = 290
const RING = 78

function grid() {
  const lines = []
  for (let x = 0; x <= W; x += 24) lines.push(`<line x1="${x}" y1="0" x2="${x}" y2="${H}"/>`)
  for (let y = 0; y <= H; y += 24) lines.push(`<line x1="0" y1="${y}" x2="${W}" y2="${y}"/>`)
  return `<g stroke="#e3ecf9" stroke-width="1">${lines.join('')}</g>`
}

const polar = (deg, r) => {
  const a = (deg * Math.PI) / 180
  return [CX + r * Math.cos(a), CY + r * Math.sin(a)]
}

// Three arcs of the ring, each ending in an arrow head, turning clockwise.
function circlingArrows() {
  const parts = []
  for (let i = 0; i < 3; i++) {
    const start = -90 + i * 120 + 14
    const end = start + 92
    const [x1, y1] = polar(start, RING)
    const [x2, y2] = polar(end, RING)
    parts.push(
      `<path d="M ${x1.toFixed(1)} ${y1.toFixed(1)} A ${RING} ${RING} 0 0 1 ${x2.toFixed(1)} ${y2.toFixed(1)}"` +
        ` fill="none" stroke="${BLUE}" stroke-width="10" stroke-linecap="round"/>`,
    )
    // Arrow head: a triangle pointing along the tangent at the arc's end.
    const tip = polar(end + 12, RING)
    const outer = polar(end - 2, RING + 15)
    const inner = polar(end - 2, RING - 15)
    parts.push(
      `<polygon points="${[tip, outer, inner].map((p) => p.map((v) => v.toFixed(1)).join(',')).join(' ')}"` +
        ` fill="${BLUE}" stroke="${BLUE}" stroke-width="3" stroke-linejoin="round"/>`,
    )
  }
  return parts.join('')
}

function networkLabel(lines) {
  const size = lines.length > 1 ? 19 : 24
  const first = CY - ((lines.length - 1) * (size + 4)) / 2 + size * 0.35
  return lines
    .map(
      (text, i) =>
        `<text x="${CX}" y="${(first + i * (size + 4)).toFixed(1)}" text-anchor="middle"` +
        ` font-size="${size}" font-weight="700" fill="${DEEP}">${text}</text>`,
    )
    .join('')
}

// Each icon is drawn on a 96 x 96 grid centred on the origin.
const ICONS = {
  desktop: `
    <rect x="-40" y="-34" width="80" height="54" rx="6"/>
    <line x1="-40" y1="10" x2="40" y2="10"/>
    <path d="M -10 20 L -14 36 M 10 20 L 14 36"/>
    <line x1="-24" y1="36" x2="24" y2="36"/>`,
  browser: `
    <rect x="-42" y="-34" width="84" height="68" rx="7"/>
    <line x1="-42" y1="-16" x2="42" y2="-16"/>
    <circle cx="-32" cy="-25" r="2.5" fill="${BLUE}"/>
    <circle cx="-23" cy="-25" r="2.5" fill="${BLUE}"/>
    <circle cx="-14" cy="-25" r="2.5" fill="${BLUE}"/>
    <rect x="-30" y="-6" width="60" height="10" rx="5"/>
    <line x1="-30" y1="16" x2="10" y2="16"/>
    <line x1="-30" y1="25" x2="22" y2="25"/>`,
  server: `
    <rect x="-36" y="-38" width="72" height="22" rx="5"/>
    <rect x="-36" y="-11" width="72" height="22" rx="5"/>
    <rect x="-36" y="16" width="72" height="22" rx="5"/>
    <circle cx="-24" cy="-27" r="3" fill="${BLUE}"/>
    <circle cx="-24" cy="0" r="3" fill="${BLUE}"/>
    <circle cx="-24" cy="27" r="3" fill="${BLUE}"/>
    <line x1="4" y1="-27" x2="26" y2="-27"/>
    <line x1="4" y1="0" x2="26" y2="0"/>
    <line x1="4" y1="27" x2="26" y2="27"/>`,
  mobile: `
    <rect x="-24" y="-40" width="48" height="80" rx="9"/>
    <line x1="-6" y1="-32" x2="6" y2="-32"/>
    <rect x="-14" y="-20" width="12" height="12" rx="3"/>
    <rect x="2" y="-20" width="12" height="12" rx="3"/>
    <rect x="-14" y="-2" width="12" height="12" rx="3"/>
    <rect x="2" y="-2" width="12" height="12" rx="3"/>
    <circle cx="0" cy="30" r="3.5"/>`,
}

const CARD = 128
const NODES = [
  { key: 'desktop', x: 190, y: 150 },
  { key: 'browser', x: 770, y: 150 },
  { key: 'server', x: 190, y: 430 },
  { key: 'mobile', x: 770, y: 430 },
]

function node({ key, x, y }, label) {
  const half = CARD / 2
  return `
  <g>
    <rect x="${x - half}" y="${y - half}" width="${CARD}" height="${CARD}" rx="20"
      fill="#ffffff" stroke="${BLUE}" stroke-width="3"/>
    <g transform="translate(${x} ${y})" fill="none" stroke="${BLUE}" stroke-width="4"
      stroke-linecap="round" stroke-linejoin="round">${ICONS[key]}</g>
    <text x="${x}" y="${y + half + 34}" text-anchor="middle" font-size="22" font-weight="600"
      fill="${DEEP}">${label}</text>
  </g>`
}

// A dashed link from a card's inner corner to the edge of the ring.
function link({ x, y }) {
  const dx = CX - x
  const dy = CY - y
  const len = Math.hypot(dx, dy)
  const ux = dx / len
  const uy = dy / len
  const from = [x + ux * (CARD / 2 + 28), y + uy * (CARD / 2 + 28)]
  const to = [CX - ux * (RING + 34), CY - uy * (RING + 34)]
  return (
    `<line x1="${from[0].toFixed(1)}" y1="${from[1].toFixed(1)}" x2="${to[0].toFixed(1)}" y2="${to[1].toFixed(1)}"` +
    ` stroke="${BLUE}" stroke-width="3" stroke-dasharray="10 8" marker-start="url(#dot)" marker-end="url(#dot)"/>`
  )
}

function drawing(lang) {
  const l = LABELS[lang]
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}"
  font-family="${FONT}">
  <defs>
    <marker id="dot" viewBox="0 0 10 10" refX="5" refY="5" markerWidth="3" markerHeight="3">
      <circle cx="5" cy="5" r="4" fill="${BLUE}"/>
    </marker>
  </defs>
  <rect width="${W}" height="${H}" fill="#f8fbff"/>
  ${grid()}
  ${NODES.map(link).join('\n  ')}
  <circle cx="${CX}" cy="${CY}" r="${RING + 26}" fill="${PALE}" stroke="#cfe3fc" stroke-width="2"/>
  ${circlingArrows()}
  ${networkLabel(l.network)}
  ${NODES.map((n) => node(n, l[n.key])).join('')}
  <text x="${CX}" y="${H - 28}" text-anchor="middle" font-size="18" fill="#5b7aa6">${l.caption}</text>
</svg>
`
}

function render(svgPath, pngPath) {
  const dir = mkdtempSync(join(tmpdir(), 'arch-'))
  const page = join(dir, 'page.html')
  writeFileSync(
    page,
    `<!doctype html><html><body style="margin:0"><img src="file://${svgPath}" width="${W}" height="${H}"></body></html>`,
  )
  execFileSync('chromium', [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--hide-scrollbars',
    `--screenshot=${pngPath}`,
    `--window-size=${W},${H}`,
    page,
  ])
}

const withPng = process.argv.includes('--png')
for (const lang of Object.keys(LABELS)) {
  const svgPath = join(here, `arch_${lang}.svg`)
  writeFileSync(svgPath, drawing(lang))
  if (withPng) render(svgPath, resolve(here, '../../public/images/docs', `arch_${lang}.png`))
}
