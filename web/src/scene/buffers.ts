// Where a batch's vertex and index arrays live once they are built.
//
// A large model's vertices add up to gigabytes, and WebGL keeps its own copy of every buffer in the
// web process. So the page hands each array over to a WebGL buffer at once and keeps no copy:
// picking, hiding and highlighting read and write the few ranges they need in the buffers
// themselves. `MemoryBuffers` keeps the arrays in the page instead, for running without WebGL.

import * as THREE from 'three';

export type BufferData = Float32Array | Uint32Array | Uint16Array | Uint8Array | Int8Array;
export type StoredAttribute = THREE.BufferAttribute | THREE.GLBufferAttribute;

export interface AttributeOptions {
  normalized?: boolean;
  /** Element indices rather than vertex data. */
  index?: boolean;
}

export interface GeometryBuffers {
  /** Takes the data over (the caller does not use it afterwards) as an attribute three.js can draw. */
  create(data: BufferData, itemSize: number, options?: AttributeOptions): StoredAttribute;
  /** Copies `out.length` elements, from element `first` on, into `out` (of the attribute's type). */
  read(attribute: StoredAttribute, first: number, out: BufferData): void;
  /** Overwrites elements from `first` on with `data` (of the attribute's type). */
  write(attribute: StoredAttribute, first: number, data: BufferData): void;
  release(attribute: StoredAttribute): void;
}

function checkRange(attribute: StoredAttribute, first: number, length: number): void {
  const total = attribute.count * attribute.itemSize;
  if (!Number.isSafeInteger(first) || first < 0 || first + length > total) {
    throw new RangeError(`elements ${first}..${first + length} outside a buffer of ${total}`);
  }
}

/** Arrays kept in the page, each a copy of what it was handed (as a WebGL buffer would be). */
export class MemoryBuffers implements GeometryBuffers {
  create(data: BufferData, itemSize: number, options: AttributeOptions = {}): StoredAttribute {
    return new THREE.BufferAttribute(data.slice(), itemSize, options.normalized ?? false);
  }

  read(attribute: StoredAttribute, first: number, out: BufferData): void {
    checkRange(attribute, first, out.length);
    const array = (attribute as THREE.BufferAttribute).array as BufferData;
    out.set(array.subarray(first, first + out.length) as never);
  }

  write(attribute: StoredAttribute, first: number, data: BufferData): void {
    checkRange(attribute, first, data.length);
    const a = attribute as THREE.BufferAttribute;
    (a.array as BufferData).set(data as never, first);
    a.needsUpdate = true;
  }

  release(): void {}
}

/** Arrays moved into WebGL buffers of the renderer's context at once, and read back from there. */
export class WebGLBuffers implements GeometryBuffers {
  private readonly gl: WebGL2RenderingContext;

  constructor(renderer: THREE.WebGLRenderer) {
    this.gl = renderer.getContext() as WebGL2RenderingContext;
  }

  private glType(data: BufferData): number {
    const gl = this.gl;
    if (data instanceof Float32Array) return gl.FLOAT;
    if (data instanceof Uint32Array) return gl.UNSIGNED_INT;
    if (data instanceof Uint16Array) return gl.UNSIGNED_SHORT;
    if (data instanceof Uint8Array) return gl.UNSIGNED_BYTE;
    return gl.BYTE;
  }

  create(data: BufferData, itemSize: number, options: AttributeOptions = {}): StoredAttribute {
    const gl = this.gl;
    const buffer = gl.createBuffer();
    if (options.index) {
      // An index buffer takes its kind from its first binding, which must be as element indices;
      // that binding belongs to the bound vertex array, so none may be bound meanwhile. The one
      // three.js left bound is bound again afterwards, as its own bookkeeping expects.
      const bound = gl.getParameter(gl.VERTEX_ARRAY_BINDING) as WebGLVertexArrayObject | null;
      gl.bindVertexArray(null);
      gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, buffer);
      gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, data, gl.STATIC_DRAW);
      gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, null);
      gl.bindVertexArray(bound);
    } else {
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
      gl.bufferData(gl.ARRAY_BUFFER, data, gl.STATIC_DRAW);
      gl.bindBuffer(gl.ARRAY_BUFFER, null);
    }
    return new THREE.GLBufferAttribute(
      buffer,
      this.glType(data),
      itemSize,
      data.BYTES_PER_ELEMENT as 1 | 2 | 4,
      data.length / itemSize,
      options.normalized ?? false,
    );
  }

  read(attribute: StoredAttribute, first: number, out: BufferData): void {
    checkRange(attribute, first, out.length);
    if (out.length === 0) return;
    const gl = this.gl;
    // The copy targets belong to no vertex array, so three.js's bindings stay as they are.
    gl.bindBuffer(gl.COPY_READ_BUFFER, (attribute as THREE.GLBufferAttribute).buffer);
    gl.getBufferSubData(gl.COPY_READ_BUFFER, first * out.BYTES_PER_ELEMENT, out);
    gl.bindBuffer(gl.COPY_READ_BUFFER, null);
  }

  write(attribute: StoredAttribute, first: number, data: BufferData): void {
    checkRange(attribute, first, data.length);
    if (data.length === 0) return;
    const gl = this.gl;
    gl.bindBuffer(gl.COPY_WRITE_BUFFER, (attribute as THREE.GLBufferAttribute).buffer);
    gl.bufferSubData(gl.COPY_WRITE_BUFFER, first * data.BYTES_PER_ELEMENT, data);
    gl.bindBuffer(gl.COPY_WRITE_BUFFER, null);
  }

  release(attribute: StoredAttribute): void {
    this.gl.deleteBuffer((attribute as THREE.GLBufferAttribute).buffer);
  }
}
