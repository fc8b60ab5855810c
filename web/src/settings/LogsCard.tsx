// The settings page's card "日志": where the program keeps its log (with the local server's
// output), a button that shows its folder in the system's file manager, and one that saves a
// diagnostics file for support (the last of the log, the version, the system and the settings,
// keys and tokens hidden) where the operator chooses in a save dialog. Both are commands of the
// desktop program; the card is shown only inside it.
import { useState } from 'react';
import { desktopBridge, errorText } from '../desktop/bridge';
import { Button, FormCard, palette, useAction, useAlive } from '../kit';

const needsDesktop = '请在桌面客户端中使用此功能';

async function invoke<T>(name: string): Promise<T> {
  const b = desktopBridge();
  if (!b) throw new Error(needsDesktop);
  return b.invoke<T>(name);
}

// The folder's path, once shown.
export const openLogFolder = () => invoke<string>('open_log_folder');
// The saved file's path; null when the operator cancelled the dialog.
export const saveDiagnostics = () => invoke<string | null>('save_diagnostics');

export function LogsCard() {
  const [folder, setFolder] = useState('');
  const [saved, setSaved] = useState('');
  const [error, setError] = useState('');
  const alive = useAlive();

  const open = useAction(
    async () => {
      setError('');
      const path = await openLogFolder();
      if (alive()) setFolder(String(path ?? ''));
    },
    (err) => setError(errorText(err)),
  );
  const save = useAction(
    async () => {
      setError('');
      const path = await saveDiagnostics();
      if (alive() && path) setSaved(String(path));
    },
    (err) => setError(errorText(err)),
  );

  return (
    <FormCard>
      <h2 className="qn-settings__heading">日志</h2>
      <p className="qn-settings__note">
        程序和本地服务的运行日志记在数据文件夹的 logs/quillon.log 里（满 4 MB 换新文件，保留最近 3 份），地址、密钥和令牌都已隐藏。遇到问题时，可以保存一份诊断文件发给客服：内含最近的日志、版本、系统和设置，不含密钥和令牌。
      </p>
      <div className="qn-settings__row">
        <Button onClick={() => void open.run()} disabled={open.busy}>
          {open.busy ? '打开中…' : '打开日志文件夹'}
        </Button>
        <Button onClick={() => void save.run()} disabled={save.busy}>
          {save.busy ? '保存中…' : '保存诊断文件'}
        </Button>
      </div>
      {folder && (
        <p className="qn-settings__note qn-settings__path" data-testid="log-folder">
          日志文件夹：{folder}
        </p>
      )}
      {saved && (
        <p className="qn-settings__path" style={{ color: palette.ok, fontSize: 13, margin: '12px 0 0' }} data-testid="diagnostics-saved">
          诊断文件已保存：{saved}
        </p>
      )}
      {error && (
        <div style={{ color: palette.danger, fontSize: 13, marginTop: 12 }} role="alert">
          {error}
        </div>
      )}
    </FormCard>
  );
}
