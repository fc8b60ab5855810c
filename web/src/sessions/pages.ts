// A record read one page at a time: the first page (the newest entries) as the page read it,
// then, each time the reader asks, the page of entries before the oldest number read so far.
import { useState } from 'react';
import { errorMessage, RoomApi } from '../api';
import { useAction } from '../kit';
import type { RecordEntry, SegmentRecord } from '../types';
import { withOlderPage } from './record';

export interface RecordPages {
  events: RecordEntry[];
  more: boolean; // older entries remain
  loadOlder: () => void;
  busy: boolean;
  error: string;
}

export function useRecordPages(sessionId: string, first: SegmentRecord | undefined): RecordPages {
  // What the older pages added to first (a new first page starts afresh).
  const [older, setOlder] = useState<{ of?: SegmentRecord; events: RecordEntry[]; more: boolean; nextSince: number }>({
    events: [],
    more: false,
    nextSince: 0,
  });
  const [error, setError] = useState('');
  const mine = first !== undefined && older.of === first;
  const events = mine ? older.events : (first?.events ?? []);
  const more = mine ? older.more : (first?.more ?? false);
  const nextSince = mine ? older.nextSince : (first?.nextSince ?? 0);
  const load = useAction(
    async () => {
      if (!first || !more) return;
      setError('');
      const page = await RoomApi.sessionRecord(sessionId, { since: nextSince });
      setOlder({ of: first, events: withOlderPage(events, page.events), more: page.more, nextSince: page.nextSince });
    },
    (err) => setError(`读取更早的记录失败:${errorMessage(err)}`),
  );
  return { events, more, loadOlder: () => void load.run(), busy: load.busy, error };
}
