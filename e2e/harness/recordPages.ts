// A session's whole record for a judge that needs every entry (the whole-product test, the
// soak): the route answers a page at a time from the newest entry back, so it is read page after
// page until none remains; the entries come by time, then number, the rest as the first page
// has it (the totals, the end and the links are the session's on every page).
type Page = { events: { seq: number; at: number }[]; more?: boolean; nextSince?: number };

export async function wholeRecord<R extends Page>(
  api: (method: string, path: string) => Promise<{ status: number; json: R }>,
  sessionId: string,
): Promise<{ status: number; json: R }> {
  const path = `/api/sessions/${encodeURIComponent(sessionId)}/record?limit=1000`;
  const first = await api('GET', path);
  if (first.status !== 200) return first;
  const events = [...first.json.events];
  for (let since = first.json.more ? (first.json.nextSince ?? 0) : 0; since > 0; ) {
    const next = await api('GET', `${path}&since=${since}`);
    if (next.status !== 200) return next;
    events.push(...next.json.events);
    since = next.json.more ? (next.json.nextSince ?? 0) : 0;
  }
  events.sort((a, b) => a.at - b.at || a.seq - b.seq);
  return { status: 200, json: { ...first.json, events } };
}
