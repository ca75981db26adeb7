// Saving the open model natively: "Save as IFC…" writes it back as IFC with its edits, in its own
// schema or converted to another, "Export GLB…" writes its visible elements as binary glTF. The
// native side asks for the target in its save dialog and writes the file; the page only names the
// file and the schema and reports the outcome with the conversion's warnings.

import { errorText, type Ipc } from './ipc';
import { SCHEMA_VERSIONS, headerSchemaVersion } from './model/attributeNames';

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
  /** The schema to save an IFC file in ("IFC4X3", "IFC4", "IFC2X3"); absent: the file's own. */
  schema?: string | null;
}

export interface ExportReply {
  path: string;
  bytes: number;
  ms: number;
  /** Records written (IFC). */
  written?: number;
  /** What the conversion could not carry over (IFC). */
  warnings?: string[];
}

/** What an export ends with: the status text and the warnings to list. */
export interface ExportOutcome {
  text: string;
  warnings: string[];
}

/** The schema family a STEP header declares ("IFC2X3", "IFC4", "IFC4X3"), or null. */
export function headerSchemaFamily(headerText: string): string | null {
  const v = headerSchemaVersion(headerText);
  if (v === null) return null;
  const label = SCHEMA_VERSIONS[v]!;
  return label === 'IFC2X3' || label === 'IFC4X3' ? label : 'IFC4';
}

/** The label of the schema choice that keeps the file's own schema. */
export function ownSchemaLabel(family: string | null): string {
  return family ? `Schema: as the file (${family})` : 'Schema: as the file';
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
  const records = reply.written !== undefined ? `, ${reply.written} records` : '';
  return `Saved ${reply.path} (${mb} MB${records}, ${reply.ms} ms)`;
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
        ...(target.schema ? { schema: target.schema } : {}),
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
 * Runs one export; the status text and warnings to show, or null when the user cancelled the save
 * dialog (which says nothing). A refusal's first line is its text, the lines after it its warnings.
 */
export async function runExport(ipc: Ipc, kind: ExportKind, target: ExportTarget): Promise<ExportOutcome | null> {
  const { command, args } = exportCall(kind, target);
  try {
    const reply = await ipc.invoke<ExportReply>(command, args);
    return { text: savedText(reply), warnings: reply.warnings ?? [] };
  } catch (e) {
    const text = errorText(e);
    if (text === 'SAVE_CANCELLED') return null;
    const [first, ...rest] = text.split('\n');
    return { text: first ?? text, warnings: rest.filter((l) => l.length > 0) };
  }
}
