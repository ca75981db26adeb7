// Saving the open model natively: "Save as IFC…" writes it back as IFC with its edits, "Export GLB…"
// writes its visible elements as binary glTF. The native side asks for the target in its save dialog
// and writes the file; the page only names the file and reports the outcome.

import { errorText, type Ipc } from './ipc';

export type ExportKind = 'ifc' | 'glb';

/** What the page knows of the model being exported. */
export interface ExportTarget {
  /** The path every native command gets. */
  nativePath: string;
  /** The file name the user opened. */
  name: string;
  /** The model's id in the shared model list, when it is registered. */
  modelId: string | null;
  /** Express ids of the elements hidden in the view. */
  hidden: number[];
}

export interface ExportReply {
  path: string;
  bytes: number;
  ms: number;
}

/** The proposed file name: the model's name with its extension replaced. */
export function exportFileName(name: string, kind: ExportKind): string {
  const base = name.split('/').pop() ?? name;
  const dot = base.lastIndexOf('.');
  const stem = dot > 0 ? base.slice(0, dot) : base;
  return `${stem || 'model'}.${kind}`;
}

/** The status line after a save. */
export function savedText(reply: ExportReply): string {
  const mb = (reply.bytes / (1024 * 1024)).toFixed(1);
  return `Saved ${reply.path} (${mb} MB, ${reply.ms} ms)`;
}

/** The command and arguments of one export. */
export function exportCall(kind: ExportKind, target: ExportTarget): { command: string; args: Record<string, unknown> } {
  const modelId = target.modelId ?? undefined;
  if (kind === 'ifc') {
    return {
      command: 'export_ifc_native',
      args: {
        path: target.nativePath,
        filename: exportFileName(target.name, 'ifc'),
        included: [],
        modelId,
        applyNativeEdits: true,
        description: '',
        author: '',
        organization: '',
        application: '',
      },
    };
  }
  return {
    command: 'export_glb_native',
    args: {
      path: target.nativePath,
      filename: exportFileName(target.name, 'glb'),
      hidden: target.hidden,
      modelId,
      applyNativeEdits: true,
      lit: true,
      emissive: false,
    },
  };
}

/**
 * Runs one export; the status text to show, or null when the user cancelled the save dialog (which
 * says nothing).
 */
export async function runExport(ipc: Ipc, kind: ExportKind, target: ExportTarget): Promise<string | null> {
  const { command, args } = exportCall(kind, target);
  try {
    return savedText(await ipc.invoke<ExportReply>(command, args));
  } catch (e) {
    const text = errorText(e);
    return text === 'SAVE_CANCELLED' ? null : text;
  }
}
