// The host portraits as SVG: one standing person per persona type (outfit and prop), gender
// (hair, cut of the clothes) and age (hair colour and style, build, glasses). Flat colours on a
// transparent ground, drawn on an 820 × 1457 canvas.

export const W = 820;
export const H = 1457;

const skin = { base: '#f5cfb0', shade: '#e7b896', blush: '#f3a99a' };

// Per persona type: the outfit's colours and cut, and what the person holds or wears.
export const types = {
  1: { name: 'seller', top: '#f26b1d', topDark: '#d4560f', bottom: '#2f3b57', skirt: '#33415f', shoe: '#1f2430', extra: 'headset', cut: 'tee' },
  2: { name: 'brand', top: '#1f3a68', topDark: '#172c50', bottom: '#1f3a68', skirt: '#1f3a68', shoe: '#111111', extra: 'tie', cut: 'blazer' },
  3: { name: 'seeding', top: '#6fa982', topDark: '#5a9170', bottom: '#d9c7a7', skirt: '#e4d3b4', shoe: '#8a6a4a', extra: 'plant', cut: 'cardigan' },
  4: { name: 'expert', top: '#f4f6f9', topDark: '#cfd6e0', bottom: '#5b6470', skirt: '#5b6470', shoe: '#2c2f36', extra: 'tablet', cut: 'coat' },
  5: { name: 'dialect', top: '#c0392b', topDark: '#9c2b20', bottom: '#22252b', skirt: '#2a2d35', shoe: '#1a1a1a', extra: 'fan', cut: 'tang' },
  6: { name: 'looks', top: '#f3a3bf', topDark: '#e084a6', bottom: '#ece8f4', skirt: '#f3a3bf', shoe: '#f0f0f0', extra: 'earrings', cut: 'dress' },
};

// look 1–3: female youth, middle, senior; 4–6: male youth, middle, senior.
export function lookOf(look) {
  return { male: look >= 4, age: (look - 1) % 3 };
}

function hairColour(type, age) {
  if (age === 2) return { hair: '#c9c9cf', hairDark: '#a9a9b1' };
  if (age === 1) return { hair: '#3a2a22', hairDark: '#2a1d17' };
  if (type === 6) return { hair: '#7a4a2c', hairDark: '#5e3720' };
  return { hair: '#2a211d', hairDark: '#1a1411' };
}

// The hair behind the head (drawn before the face).
function hairBack(male, age, c) {
  if (male) return '';
  if (age === 0) {
    return `<path d="M330 230 C320 140 500 120 492 230 L512 520 C470 560 350 560 308 520 Z" fill="${c.hair}"/>`;
  }
  if (age === 1) {
    return `<path d="M334 230 C330 150 490 150 486 230 L494 380 C470 400 350 400 326 380 Z" fill="${c.hair}"/>`;
  }
  return `<circle cx="410" cy="150" r="46" fill="${c.hair}"/><circle cx="410" cy="150" r="46" fill="none" stroke="${c.hairDark}" stroke-width="6"/>`;
}

// The hair over the head's top (drawn after the face).
function hairFront(male, age, c) {
  if (male) {
    if (age === 0) {
      return `<path d="M336 232 C328 150 392 128 430 138 C478 146 494 186 486 236 C470 200 440 190 410 196 C380 190 350 204 336 232 Z" fill="${c.hair}"/>`;
    }
    if (age === 1) {
      return `<path d="M338 236 C330 160 400 140 440 150 C480 160 492 196 484 240 C474 214 456 206 430 200 L400 178 C380 196 352 204 338 236 Z" fill="${c.hair}"/>`;
    }
    return `<path d="M338 250 C332 220 340 196 356 186 L362 240 Z M482 250 C488 220 480 196 464 186 L458 240 Z" fill="${c.hair}"/>`;
  }
  if (age === 0) {
    // Long hair: the fringe and two locks falling in front of the shoulders.
    return `<path d="M334 240 C326 150 400 128 440 140 C486 152 496 200 488 244 C470 210 446 196 420 184 C400 210 360 220 334 240 Z" fill="${c.hair}"/><path d="M336 250 C330 330 346 420 326 500 C350 500 370 470 366 420 C362 360 350 300 346 250 Z M484 250 C490 330 474 420 494 500 C470 500 450 470 454 420 C458 360 470 300 474 250 Z" fill="${c.hair}"/>`;
  }
  if (age === 1) {
    return `<path d="M334 246 C326 160 400 138 444 150 C486 164 494 206 486 248 C466 216 420 196 404 190 C382 214 356 226 334 246 Z" fill="${c.hair}"/>`;
  }
  return `<path d="M336 244 C330 176 390 160 420 164 C466 170 490 200 484 246 C466 216 440 204 410 204 C380 206 352 220 336 244 Z" fill="${c.hair}"/>`;
}

function face(male, age, glasses) {
  const brow = male ? '#2a211d' : '#4a372d';
  let out = '';
  out += `<ellipse cx="410" cy="250" rx="74" ry="90" fill="${skin.base}"/>`;
  out += `<ellipse cx="336" cy="258" rx="10" ry="18" fill="${skin.shade}"/><ellipse cx="484" cy="258" rx="10" ry="18" fill="${skin.shade}"/>`;
  out += `<ellipse cx="383" cy="256" rx="7" ry="9" fill="#2b2320"/><ellipse cx="437" cy="256" rx="7" ry="9" fill="#2b2320"/>`;
  out += `<circle cx="385" cy="253" r="2.4" fill="#fff"/><circle cx="439" cy="253" r="2.4" fill="#fff"/>`;
  out += `<path d="M366 232 Q383 ${male ? 224 : 226} 398 232 M422 232 Q437 ${male ? 224 : 226} 454 232" stroke="${brow}" stroke-width="${male ? 6 : 4}" fill="none" stroke-linecap="round"/>`;
  out += `<path d="M406 268 Q410 282 416 276" stroke="${skin.shade}" stroke-width="4" fill="none" stroke-linecap="round"/>`;
  out += `<path d="M388 298 Q410 316 432 298" stroke="#b5523f" stroke-width="5" fill="none" stroke-linecap="round"/>`;
  if (!male) out += `<ellipse cx="364" cy="286" rx="14" ry="8" fill="${skin.blush}" opacity="0.55"/><ellipse cx="456" cy="286" rx="14" ry="8" fill="${skin.blush}" opacity="0.55"/>`;
  if (age >= 1) out += `<path d="M372 274 Q378 279 386 276 M434 276 Q442 279 448 274" stroke="${skin.shade}" stroke-width="3" fill="none" stroke-linecap="round"/>`;
  if (age === 2) out += `<path d="M380 212 Q410 206 440 212" stroke="${skin.shade}" stroke-width="3" fill="none" stroke-linecap="round"/>`;
  if (male && age === 1) out += `<path d="M392 290 Q410 284 428 290" stroke="#3a2a22" stroke-width="6" fill="none" stroke-linecap="round"/>`;
  if (glasses) {
    out += `<g fill="none" stroke="#2d3440" stroke-width="4"><rect x="360" y="238" width="46" height="36" rx="12"/><rect x="414" y="238" width="46" height="36" rx="12"/><path d="M406 252 L414 252 M360 250 L340 244 M460 250 L480 244"/></g>`;
  }
  return out;
}

function extras(t, male, hands) {
  const [lx, ly, rx, ry] = hands;
  switch (t.extra) {
    case 'headset':
      return {
        head: `<path d="M330 250 C322 130 498 130 490 250" stroke="#26292f" stroke-width="10" fill="none"/><rect x="318" y="232" width="22" height="48" rx="10" fill="#26292f"/><rect x="480" y="232" width="22" height="48" rx="10" fill="#26292f"/><path d="M330 276 Q340 322 382 318" stroke="#26292f" stroke-width="6" fill="none" stroke-linecap="round"/><circle cx="386" cy="318" r="8" fill="#f26b1d" stroke="#26292f" stroke-width="3"/>`,
        hand: '',
      };
    case 'plant':
      return {
        head: '',
        hand: `<path d="M${rx - 34} ${ry - 20} L${rx + 34} ${ry - 20} L${rx + 24} ${ry + 40} L${rx - 24} ${ry + 40} Z" fill="#c46b44"/><path d="M${rx} ${ry - 20} C${rx - 40} ${ry - 70} ${rx - 50} ${ry - 100} ${rx - 20} ${ry - 110} C${rx - 10} ${ry - 80} ${rx} ${ry - 50} ${rx} ${ry - 20} Z" fill="#4f9a5c"/><path d="M${rx} ${ry - 20} C${rx + 36} ${ry - 60} ${rx + 50} ${ry - 96} ${rx + 24} ${ry - 104} C${rx + 12} ${ry - 76} ${rx + 4} ${ry - 48} ${rx} ${ry - 20} Z" fill="#67b374"/>`,
      };
    case 'tablet':
      return {
        head: '',
        hand: `<rect x="${rx - 60}" y="${ry - 110}" width="96" height="132" rx="10" fill="#2d3440" transform="rotate(-8 ${rx} ${ry})"/><rect x="${rx - 52}" y="${ry - 102}" width="80" height="112" rx="4" fill="#8fd0e8" transform="rotate(-8 ${rx} ${ry})"/>`,
      };
    case 'fan':
      return {
        head: '',
        hand: `<path d="M${rx} ${ry} L${rx - 70} ${ry - 90} A110 110 0 0 1 ${rx + 70} ${ry - 90} Z" fill="#f4d27a" stroke="#b8862d" stroke-width="4"/><path d="M${rx} ${ry} L${rx - 35} ${ry - 100} M${rx} ${ry} L${rx} ${ry - 104} M${rx} ${ry} L${rx + 35} ${ry - 100}" stroke="#b8862d" stroke-width="3"/>`,
      };
    case 'earrings':
      return male
        ? { head: '', hand: '' }
        : { head: `<circle cx="338" cy="296" r="7" fill="#f2c94c"/><circle cx="482" cy="296" r="7" fill="#f2c94c"/>`, hand: '' };
    default:
      return { head: '', hand: '' };
  }
}

export function figureSvg(type, look) {
  const t = types[type];
  const { male, age } = lookOf(look);
  const c = hairColour(type, age);
  const glasses = age === 2 || t.extra === 'tablet';
  const widen = (male ? 18 : 0) + (age >= 1 ? 12 : 0);
  const sh = 150 + widen; // half the shoulders' width
  const waist = (male ? 118 : 98) + (age >= 1 ? 14 : 0);
  const hip = (male ? 122 : 118) + (age >= 1 ? 12 : 0);
  const topY = 380;
  const waistY = 720;
  const handL = [410 - sh - 22, 770];
  const handR = [410 + sh + 22, 770];
  // The type with a prop holds it up in the right hand.
  const holds = ['plant', 'tablet', 'fan'].includes(t.extra);
  const rHand = holds ? [410 + sh - 20, 620] : handR;
  const x = extras(t, male, [handL[0], handL[1], rHand[0], rHand[1]]);

  let legs = '';
  let lower = '';
  const dress = t.cut === 'dress' && !male;
  const skirted = !male && !['coat'].includes(t.cut);
  if (skirted) {
    const hem = dress ? 1010 : t.cut === 'blazer' ? 1000 : 1030;
    legs += `<rect x="${410 - 70}" y="${hem - 40}" width="48" height="${1392 - hem + 40}" rx="22" fill="${skin.base}"/><rect x="${410 + 22}" y="${hem - 40}" width="48" height="${1392 - hem + 40}" rx="22" fill="${skin.base}"/>`;
    const flare = t.cut === 'blazer' ? hip + 6 : hip + 70;
    lower += `<path d="M${410 - waist} ${waistY - 10} L${410 + waist} ${waistY - 10} L${410 + flare} ${hem} Q410 ${hem + 24} ${410 - flare} ${hem} Z" fill="${t.skirt}"/>`;
  } else {
    legs += `<path d="M${410 - hip} ${waistY - 10} L${410 + hip} ${waistY - 10} L${410 + hip - 6} 1392 L${410 + 14} 1392 L410 900 L${410 - 14} 1392 L${410 - hip + 6} 1392 Z" fill="${t.bottom}"/>`;
    legs += `<path d="M410 760 L410 1380" stroke="${t.topDark}" stroke-opacity="0.25" stroke-width="3"/>`;
  }
  const shoes = `<ellipse cx="${skirted ? 410 - 48 : 410 - hip / 2 - 8}" cy="1404" rx="${skirted ? 40 : 52}" ry="18" fill="${t.shoe}"/><ellipse cx="${skirted ? 410 + 48 : 410 + hip / 2 + 8}" cy="1404" rx="${skirted ? 40 : 52}" ry="18" fill="${t.shoe}"/>`;

  // Arms: sleeves from the shoulders to the hands.
  const sleeve = t.cut === 'tee' ? t.top : t.top;
  const armW = male ? 56 : 48;
  const armL = `<path d="M${410 - sh + 20} ${topY + 30} Q${handL[0] - 10} ${(topY + handL[1]) / 2} ${handL[0]} ${handL[1] - 30}" stroke="${sleeve}" stroke-width="${armW}" fill="none" stroke-linecap="round"/>`;
  const armR = holds
    ? `<path d="M${410 + sh - 20} ${topY + 30} Q${410 + sh + 40} 560 ${rHand[0] + 10} ${rHand[1] + 60} L${rHand[0]} ${rHand[1] + 20}" stroke="${sleeve}" stroke-width="${armW}" fill="none" stroke-linecap="round" stroke-linejoin="round"/>`
    : `<path d="M${410 + sh - 20} ${topY + 30} Q${handR[0] + 10} ${(topY + handR[1]) / 2} ${handR[0]} ${handR[1] - 30}" stroke="${sleeve}" stroke-width="${armW}" fill="none" stroke-linecap="round"/>`;
  const hands = `<circle cx="${handL[0]}" cy="${handL[1]}" r="${male ? 26 : 22}" fill="${skin.base}"/><circle cx="${rHand[0]}" cy="${rHand[1]}" r="${male ? 26 : 22}" fill="${skin.base}"/>`;

  // The torso and what marks the outfit.
  const bodyBottom = dress ? waistY + 20 : t.cut === 'coat' ? 1080 : t.cut === 'cardigan' ? 790 : waistY + 30;
  const bodyHalfBottom = t.cut === 'coat' ? hip + 34 : waist + 10;
  let torso = `<path d="M${410 - sh} ${topY + 40} Q${410 - sh} ${topY} ${410 - sh + 50} ${topY - 8} L${410 + sh - 50} ${topY - 8} Q${410 + sh} ${topY} ${410 + sh} ${topY + 40} L${410 + bodyHalfBottom} ${bodyBottom} L${410 - bodyHalfBottom} ${bodyBottom} Z" fill="${t.top}"/>`;
  let marks = '';
  switch (t.cut) {
    case 'tee':
      marks += `<path d="M370 ${topY - 8} Q410 ${topY + 40} 450 ${topY - 8}" fill="${skin.base}"/><rect x="${410 - 50}" y="520" width="100" height="70" rx="14" fill="#fff" opacity="0.9"/><text x="410" y="569" font-family="sans-serif" font-size="40" font-weight="700" fill="${t.topDark}" text-anchor="middle">LIVE</text>`;
      break;
    case 'blazer':
      marks += `<path d="M360 ${topY - 8} L410 560 L460 ${topY - 8} Z" fill="#ffffff"/>`;
      marks += male
        ? `<path d="M402 ${topY + 6} L418 ${topY + 6} L426 540 L410 570 L394 540 Z" fill="#b23a3a"/>`
        : `<path d="M372 ${topY} Q410 ${topY + 40} 448 ${topY} L440 ${topY + 30} Q410 ${topY + 60} 380 ${topY + 30} Z" fill="#d9a441"/>`;
      marks += `<path d="M360 ${topY - 8} L410 600 L396 ${bodyBottom} M460 ${topY - 8} L410 600" stroke="${t.topDark}" stroke-width="8" fill="none"/><circle cx="410" cy="640" r="7" fill="#d9c27a"/><rect x="${410 + sh - 110}" y="470" width="44" height="10" rx="4" fill="#d9c27a"/>`;
      break;
    case 'cardigan':
      marks += `<path d="M370 ${topY - 8} L410 ${bodyBottom} L450 ${topY - 8} Z" fill="#f6efe0"/><path d="M370 ${topY - 8} L404 ${bodyBottom} M450 ${topY - 8} L416 ${bodyBottom}" stroke="${t.topDark}" stroke-width="8"/><circle cx="396" cy="560" r="6" fill="#f6efe0"/><circle cx="396" cy="640" r="6" fill="#f6efe0"/>`;
      break;
    case 'coat':
      marks += `<path d="M366 ${topY - 8} L410 540 L454 ${topY - 8} Z" fill="#3f8f9a"/><path d="M366 ${topY - 8} L410 560 L410 ${bodyBottom} M454 ${topY - 8} L410 560" stroke="${t.topDark}" stroke-width="6" fill="none"/><rect x="${410 - sh + 50}" y="640" width="70" height="56" rx="6" fill="none" stroke="${t.topDark}" stroke-width="5"/><path d="M${410 + 40} 470 L${410 + 40} 510" stroke="#3f8f9a" stroke-width="8" stroke-linecap="round"/>`;
      break;
    case 'tang':
      marks += `<rect x="380" y="${topY - 16}" width="60" height="30" rx="8" fill="${t.topDark}"/><path d="M410 ${topY + 14} L410 ${bodyBottom}" stroke="${t.topDark}" stroke-width="6"/>`;
      for (let i = 0; i < 4; i++) marks += `<path d="M392 ${470 + i * 70} L428 ${470 + i * 70}" stroke="#f2c94c" stroke-width="8" stroke-linecap="round"/><circle cx="410" cy="${470 + i * 70}" r="7" fill="#f2c94c"/>`;
      marks += `<path d="M${410 - bodyHalfBottom} ${bodyBottom - 20} L${410 + bodyHalfBottom} ${bodyBottom - 20}" stroke="#f2c94c" stroke-width="6"/>`;
      break;
    case 'dress':
      if (male) {
        marks += `<path d="M356 ${topY - 8} L410 ${bodyBottom} L464 ${topY - 8} Z" fill="#ffffff"/><path d="M356 ${topY - 8} L404 ${bodyBottom} M464 ${topY - 8} L416 ${bodyBottom}" stroke="${t.topDark}" stroke-width="8"/>`;
      } else {
        marks += `<path d="M376 ${topY - 8} Q410 ${topY + 44} 444 ${topY - 8}" fill="${skin.base}"/><path d="M${410 - waist} ${waistY - 10} L${410 + waist} ${waistY - 10}" stroke="#ffffff" stroke-width="16"/><circle cx="${410 + 40}" cy="${waistY - 10}" r="14" fill="#ffffff"/>`;
      }
      break;
  }
  if (male && t.cut === 'dress') torso = torso.replace(t.top, '#f7c6d6');

  const neck = `<rect x="386" y="318" width="48" height="76" rx="18" fill="${skin.shade}"/>`;

  // The senior stands a little lower and is a little shorter.
  const scale = age === 2 ? 0.96 : 1;
  const body = [
    hairBack(male, age, c),
    legs,
    shoes,
    lower,
    armL,
    holds ? '' : armR,
    torso,
    marks,
    neck,
    face(male, age, glasses),
    hairFront(male, age, c),
    x.head,
    hands,
    holds ? armR : '',
    holds ? `<circle cx="${rHand[0]}" cy="${rHand[1]}" r="${male ? 26 : 22}" fill="${skin.base}"/>` : '',
    x.hand,
  ].join('');
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}"><g transform="translate(${410 * (1 - scale)} ${1420 * (1 - scale)}) scale(${scale})">${body}</g></svg>`;
}

// The avatar of a type: the head and shoulders of its first look on a disc of the type's colour.
export function avatarSvg(type, size = 240) {
  const t = types[type];
  const inner = figureSvg(type, 1).replace(/^<svg[^>]*>/, '').replace(/<\/svg>$/, '');
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 240 240"><defs><clipPath id="disc"><circle cx="120" cy="120" r="120"/></clipPath></defs><g clip-path="url(#disc)"><circle cx="120" cy="120" r="120" fill="${t.topDark}" opacity="0.22"/><g transform="translate(-85 -48) scale(0.5)">${inner}</g></g></svg>`;
}
