// The question before a sign-out while a room is live: signing out restarts the program, which
// ends the broadcast. Loaded on first use, so the frame's first load does not carry the library's
// dialog.
import { Modal } from '@mantine/core';
import { Button, ErrorNote, useCoversMain } from '../kit';
import './signOut.css';

export interface SignOutQuestionProps {
  busy: boolean;
  error: string;
  onCancel: () => void;
  onConfirm: () => void;
}

export default function SignOutQuestion({ busy, error, onCancel, onConfirm }: SignOutQuestionProps) {
  useCoversMain(true);
  return (
    <Modal opened onClose={onCancel} title="直播进行中" centered>
      <p className="qn-signout__ask">直播间正在直播。退出登录会结束本场直播，并重启程序。</p>
      {error ? <ErrorNote message={error} /> : null}
      <div className="qn-signout__actions">
        <Button onClick={onCancel} disabled={busy}>
          取消
        </Button>
        <Button variant="danger" onClick={onConfirm} disabled={busy}>
          {busy ? '退出中…' : '结束直播并退出登录'}
        </Button>
      </div>
    </Modal>
  );
}
