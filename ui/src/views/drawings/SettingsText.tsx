// The Text tab of the drawing settings dialog: the text (a Table's cells tab-separated, one row
// per line), its colour, size, weight, slant and alignment; an Emoji, Sticker or Icon's symbol
// and size; an XPost or TradingIdea's link. User text is kept as plain text.

import { useState } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import { readImageFile } from './imageFile';
import type { EditDraft } from './DrawingSettings';
import type { DrawingObject } from './managerPort';
import { Check, Choice, ColorField, NumberField, Row } from './SettingsFields';

type TabProps = { draft: DrawingObject; edit: EditDraft };

const H_ALIGN = [
  { value: 'left', key: 'drawDlg.alignLeft' },
  { value: 'center', key: 'drawDlg.alignCenter' },
  { value: 'right', key: 'drawDlg.alignRight' },
] as const;
const V_ALIGN = [
  { value: 'top', key: 'drawDlg.alignTop' },
  { value: 'middle', key: 'drawDlg.alignMiddle' },
  { value: 'bottom', key: 'drawDlg.alignBottom' },
] as const;

const SYMBOL_KINDS: readonly string[] = ['Emoji', 'Sticker', 'Icon'];

export function TextTab({ draft, edit }: TabProps) {
  const { t } = useLocale();
  const rect = draft.kind === 'Rect';
  const a = draft.style.annotation ?? {};
  const r = draft.style.rectangle ?? {};
  const setA = (patch: Record<string, unknown>) =>
    edit((d) => void (d.style.annotation = { ...d.style.annotation, ...patch }));
  const setR = (patch: Record<string, unknown>) =>
    edit((d) => void (d.style.rectangle = { ...d.style.rectangle, ...patch }));
  // A rectangle keeps its text's look in its own sub-style, an annotation in its annotation.
  const look = rect
    ? {
        size: r.fontSize,
        bold: r.bold,
        italic: r.italic,
        align: r.align,
        set: (p: Look) => setR(rectLook(p)),
      }
    : {
        size: a.size,
        bold: a.bold,
        italic: a.italic,
        align: a.align,
        set: (p: Look) => setA({ ...p }),
      };

  if (draft.kind === 'XPost' || draft.kind === 'TradingIdea')
    return (
      <div className="kx-draw-form">
        <Row label={t('drawDlg.url')}>
          <input
            type="url"
            data-field="url"
            value={a.url ?? ''}
            maxLength={500}
            spellCheck={false}
            onChange={(e) => setA({ url: e.target.value.trim() || undefined })}
          />
        </Row>
      </div>
    );

  if (draft.kind === 'Image')
    return (
      <div className="kx-draw-form">
        <ImagePicker onImage={(img) => setA(img)} />
        <NumberField
          label={t('drawDlg.imageWidth')}
          field="width"
          min={8}
          max={4096}
          value={a.width ?? 160}
          onChange={(v) => setA({ width: v })}
        />
      </div>
    );

  if (SYMBOL_KINDS.includes(draft.kind))
    return (
      <div className="kx-draw-form">
        <Row label={t('drawDlg.tabText')}>
          <input
            type="text"
            data-field="text"
            value={draft.style.text ?? ''}
            maxLength={16}
            onChange={(e) => edit((d) => void (d.style.text = e.target.value))}
          />
        </Row>
        <NumberField
          label={t('drawDlg.symbolSize')}
          field="size"
          min={6}
          max={512}
          value={a.size ?? 24}
          onChange={(v) => setA({ size: v })}
        />
      </div>
    );

  return (
    <div className="kx-draw-form">
      <label className="kx-draw-field kx-draw-text">
        <span className="kx-draw-field-label">{t('draw.modalText')}</span>
        <textarea
          data-field="text"
          rows={draft.kind === 'Table' ? 6 : 4}
          value={draft.style.text ?? ''}
          maxLength={4000}
          onChange={(e) => {
            const text = e.target.value;
            edit((d) => {
              if (text === '') delete d.style.text;
              else d.style.text = text;
            });
          }}
        />
        {draft.kind === 'Table' && <small className="kx-muted">{t('drawDlg.tableHint')}</small>}
      </label>
      <ColorField
        label={t('drawDlg.textColor')}
        field="textColor"
        value={rect ? (r.textColor ?? draft.style.color) : draft.style.color}
        onChange={(c) => (rect ? setR({ textColor: c }) : edit((d) => void (d.style.color = c)))}
      />
      <NumberField
        label={t('drawDlg.fontSize')}
        field="fontSize"
        min={6}
        max={96}
        value={look.size ?? 12}
        onChange={(v) => look.set({ size: v })}
      />
      <Check
        label={t('drawDlg.bold')}
        field="bold"
        checked={look.bold === true}
        onChange={(v) => look.set({ bold: v })}
      />
      <Check
        label={t('drawDlg.italic')}
        field="italic"
        checked={look.italic === true}
        onChange={(v) => look.set({ italic: v })}
      />
      <Choice
        label={t('drawDlg.align')}
        field="align"
        value={look.align ?? 'left'}
        options={H_ALIGN.map((o) => ({ value: o.value, label: t(o.key) }))}
        onChange={(v) => look.set({ align: v })}
      />
      {rect && (
        <Choice
          label={t('drawDlg.valign')}
          field="valign"
          value={r.valign ?? 'middle'}
          options={V_ALIGN.map((o) => ({ value: o.value, label: t(o.key) }))}
          onChange={(v) => setR({ valign: v })}
        />
      )}
    </div>
  );
}

interface Look {
  size?: number;
  bold?: boolean;
  italic?: boolean;
  align?: string;
}

const rectLook = (p: Look): Record<string, unknown> => {
  const out: Record<string, unknown> = { ...p };
  if ('size' in p) {
    out.fontSize = p.size;
    delete out.size;
  }
  return out;
};

/** "Choose local image": the file is stored by the core under its digest before it is used. */
function ImagePicker({
  onImage,
}: {
  onImage: (img: { assetKey: string; aspect: number }) => void;
}) {
  const { t } = useLocale();
  const [error, setError] = useState<string | null>(null);
  return (
    <Row label={t('drawDlg.chooseImage')}>
      <input
        type="file"
        data-field="image"
        accept="image/png,image/jpeg,image/webp"
        onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = '';
          if (!file) return;
          setError(null);
          readImageFile(file).then(
            (img) => onImage(img),
            (err: unknown) => setError(err instanceof Error ? err.message : String(err)),
          );
        }}
      />
      {error && (
        <small className="kx-draw-error" role="alert">
          {error === 'type' ? 'PNG / JPEG / WebP' : t('drawDlg.imageFailed')}
        </small>
      )}
    </Row>
  );
}
