'use strict';
// The DA namespace as UA nodes: a folder per branch (box, group), a
// variable per item whose NodeId and browse name are the item id, the box
// state items in their box's folder. Adding and deleting items raises one
// model-change event per batch (folders carry a NodeVersion for that).

const {DataType, StatusCodes, Variant} = require('node-opcua');
const {accessLevelOf, dataTypeOfVt} = require('./mapping');

const BOX_STATE_SUFFIX = '_\u72B6\u6001';

// The folder path of an item: its branches split at "."; a box state item
// ("B1_状态") belongs to its box.
function folderPathOf(itemId) {
  const parts = itemId.split('.');
  if (parts.length > 1) return parts.slice(0, -1);
  if (itemId.endsWith(BOX_STATE_SUFFIX) && itemId.length > BOX_STATE_SUFFIX.length) {
    return [itemId.slice(0, -BOX_STATE_SUFFIX.length)];
  }
  return [];
}

function displayNameOf(itemId) {
  const dot = itemId.lastIndexOf('.');
  return dot >= 0 ? itemId.slice(dot + 1) : itemId;
}

class Mirror {
  // `writeItem(itemId, variant)` resolves to a StatusCode: the DA write's result.
  constructor(addressSpace, rootName, writeItem) {
    this.addressSpace = addressSpace;
    this.namespace = addressSpace.getOwnNamespace();
    this.writeItem = writeItem;
    this.root = this.namespace.addFolder(addressSpace.rootFolder.objects, {
      browseName: rootName,
      nodeVersion: '0',
    });
    this.folders = new Map();  // path joined with "\n" -> {node, nodeId, items, children}
    this.items = new Map();    // itemId -> {node, vt, access, dataType, path}
    this.nodeIds = new Set();  // the string NodeIds in use
  }

  has(itemId) { return this.items.has(itemId); }
  itemIds() { return [...this.items.keys()]; }
  describe(itemId) { return this.items.get(itemId); }

  // Applies one batch: removes item ids, adds items {itemId, vt, access}
  // (an id already present with another type or access is replaced).
  change({added = [], removed = []}) {
    const replaced = added.filter((item) => {
      const known = this.items.get(item.itemId);
      return known && (known.vt !== item.vt || known.access !== item.access);
    });
    const toRemove = [...removed.filter((id) => this.items.has(id)), ...replaced.map((item) => item.itemId)];
    const toAdd = added.filter((item) => !this.items.has(item.itemId) || replaced.includes(item));
    if (toRemove.length === 0 && toAdd.length === 0) return;
    this.addressSpace.modelChangeTransaction(() => {
      for (const itemId of toRemove) this.removeItem(itemId);
      for (const item of toAdd) this.addItem(item);
    });
  }

  addItem({itemId, vt, access}) {
    const path = folderPathOf(itemId);
    const folder = this.folder(path);
    const dataType = dataTypeOfVt(vt);
    const accessLevel = accessLevelOf(access);
    if (this.nodeIds.has(itemId)) {
      // A folder has this id: a branch and an item of one name in DA.
      console.error(`tagwell-ua: item "${itemId}" has the id of a folder and is left out`);
      return;
    }
    const node = this.namespace.addVariable({
      organizedBy: folder.node,
      nodeId: `s=${itemId}`,
      browseName: itemId,
      displayName: displayNameOf(itemId),
      dataType: dataType === DataType.Null ? 'BaseDataType' : dataType,
      accessLevel,
      userAccessLevel: accessLevel,
      minimumSamplingInterval: 0,
    });
    node.setValueFromSource(new Variant({dataType: DataType.Null}), StatusCodes.BadWaitingForInitialData);
    const writeItem = this.writeItem;
    node.bindVariable({
      timestamped_get: () => node.$dataValue,
      // A write answers with the DA result; the node keeps what the DA
      // server publishes, not the written value.
      timestamped_set: async (dataValue) => {
        const status = await writeItem(itemId, dataValue.value);
        const current = node.$dataValue;
        dataValue.value = current.value;
        dataValue.statusCode = current.statusCode;
        dataValue.sourceTimestamp = current.sourceTimestamp;
        dataValue.sourcePicoseconds = current.sourcePicoseconds;
        return status;
      },
    });
    for (let depth = 1; depth <= path.length; ++depth) this.folders.get(path.slice(0, depth).join('\n')).items += 1;
    this.items.set(itemId, {node, vt, access, dataType, path});
    this.nodeIds.add(itemId);
  }

  removeItem(itemId) {
    const item = this.items.get(itemId);
    this.items.delete(itemId);
    this.nodeIds.delete(itemId);
    this.addressSpace.deleteNode(item.node);
    // Folders left empty go too.
    for (let depth = item.path.length; depth > 0; --depth) {
      const key = item.path.slice(0, depth).join('\n');
      const folder = this.folders.get(key);
      folder.items -= 1;
      if (folder.items > 0 || folder.children > 0) continue;
      this.addressSpace.deleteNode(folder.node);
      this.nodeIds.delete(folder.nodeId);
      this.folders.delete(key);
      if (depth > 1) this.folders.get(item.path.slice(0, depth - 1).join('\n')).children -= 1;
    }
  }

  // The folder of `path`, made with its parents when missing. `items`
  // counts the items under it at any depth, `children` its sub-folders.
  folder(path) {
    if (path.length === 0) return {node: this.root, items: 0, children: 0};
    const key = path.join('\n');
    let folder = this.folders.get(key);
    if (folder) return folder;
    const parentPath = path.slice(0, -1);
    const parent = parentPath.length === 0 ? null : this.folder(parentPath);
    // An item may hold the branch's id already (see addItem).
    let nodeId = path.join('.');
    while (this.nodeIds.has(nodeId)) nodeId += '#';
    const node = this.namespace.addFolder(parent ? parent.node : this.root, {
      nodeId: `s=${nodeId}`,
      browseName: path[path.length - 1],
      nodeVersion: '0',
    });
    this.nodeIds.add(nodeId);
    if (parent) parent.children += 1;
    folder = {node, nodeId, items: 0, children: 0};
    this.folders.set(key, folder);
    return folder;
  }

  // Sets an item's value as the DA server published it.
  publish(itemId, variant, statusCode, sourceTimestamp) {
    const item = this.items.get(itemId);
    if (!item) return;
    item.node.setValueFromSource(variant ?? item.node.$dataValue.value, statusCode, sourceTimestamp);
  }

  // Every value keeps its last value with `statusCode` (the DA server is gone).
  markAll(statusCode) {
    for (const itemId of this.items.keys()) this.publish(itemId, null, statusCode, new Date());
  }
}

module.exports = {
  Mirror,
  folderPathOf,
  BOX_STATE_SUFFIX
};
