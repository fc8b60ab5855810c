// The question before an install while a room is live: installing ends the broadcast. Loaded on
// first use, so the frame's first load does not carry the library's dialog.
import { Modal } from '@mantine/core';
import { Button, useCoversMain } from '../kit';
import './liveQuestion.css';

export default function LiveQuestion({ onCancel, onConfirm }: { onCancel: () => void; onConfirm: () => void }) {
  useCoversMain(true);
  return (
    <Modal opened onClose={onCancel} title="直播进行中" centered>
      <p className="qn-update__ask">直播间正在直播。立即更新会结束本场直播，并在安装后重启程序。</p>
      <div className="qn-update__ask-actions">
        <Button onClick={onCancel}>取消</Button>
        <Button variant="danger" onClick={onConfirm}>
          结束直播并更新
        </Button>
      </div>
    </Modal>
  );
}
